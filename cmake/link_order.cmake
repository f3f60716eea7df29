# Code layout of the programs started once per command.
#
# A short command runs a few thousand functions spread over megabytes of text,
# and each page of it they touch costs a page fault. Compiled one function to a
# section and linked by lld in the order of a list made from a profile
# (scripts/profile-link-order), those functions sit together in a few pages.
# The list only orders sections: a name it lacks or no longer matches costs
# speed, never correctness. Sanitized builds are left as they are.
#
# CORVANE_LINK_ORDER_ACTIVE is set when the layout applies; lld then links
# every program of the build, which also keeps links short.

option(CORVANE_LINK_ORDER "Link programs with lld and order tessaly's text by its profile" ON)

set(CORVANE_LINK_ORDER_ACTIVE OFF)
string(TOLOWER "${CMAKE_BUILD_TYPE}" corvane_link_order_build_type)
if(CORVANE_LINK_ORDER AND NOT corvane_link_order_build_type MATCHES "^(sanitize|tsan)$")
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" CORVANE_HAVE_LLD)
  if(CORVANE_HAVE_LLD)
    set(CORVANE_LINK_ORDER_ACTIVE ON)
    add_compile_options(-ffunction-sections)
    # Written through a mapping, a program lands in the page cache in small
    # pieces, and every later start spends more time faulting its text in than
    # for a file written in large blocks, as a copy of it is.
    add_link_options(-fuse-ld=lld LINKER:--no-mmap-output-file)
  else()
    message(STATUS "lld not found: programs keep the compiler's code layout")
  endif()
endif()

# corvane_order_text(<executable> <order file>)
#   Places the functions named in <order file> (one symbol a line, in order) first
#   in <executable>'s text. Does nothing unless CORVANE_LINK_ORDER_ACTIVE.
function(corvane_order_text target order_file)
  if(NOT CORVANE_LINK_ORDER_ACTIVE OR NOT EXISTS "${order_file}")
    return()
  endif()
  target_link_options(${target} PRIVATE "LINKER:--symbol-ordering-file=${order_file}"
                      "LINKER:--no-warn-symbol-ordering")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${order_file}")
endfunction()
