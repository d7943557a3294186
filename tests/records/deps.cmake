target_link_libraries(test_${name} PRIVATE ks_machine ks_customer ks_activation ks_metadata)
