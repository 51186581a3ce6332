# One place for the warning flags of every target.
add_compile_options(-Wall -Wextra -Werror)
