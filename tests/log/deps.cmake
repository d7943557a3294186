# LogError lives with the errors it writes.
target_link_libraries(test_${name} PRIVATE ks_errors)
