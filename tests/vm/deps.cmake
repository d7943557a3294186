target_link_libraries(test_vm PRIVATE fmt::fmt)
