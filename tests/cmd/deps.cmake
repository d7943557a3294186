# The end-to-end cases run the built program.
add_dependencies(test_${name} ks-installer)
