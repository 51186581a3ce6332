# AddressSanitizer and UndefinedBehaviorSanitizer for every target of a
# CORVEX_SANITIZE build.
if(CORVEX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
