# sorvanel_read_product(<product.json>)
# Reads the product's name, version and identifiers from their one home and
# sets SORVANEL_PRODUCT_NAME, SORVANEL_PRODUCT_VERSION (and its numeric
# SORVANEL_PRODUCT_VERSION_CORE), SORVANEL_PRODUCT_IDENTIFIER,
# SORVANEL_PRODUCT_PACKAGE and SORVANEL_PRODUCT_DESCRIPTION. The values become
# C++ string literals, so each is held to a plain set of characters. Editing
# the file configures the build again.
function(sorvanel_read_product file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(READ "${file}" text)
  foreach(pair IN ITEMS NAME:product_name VERSION:version IDENTIFIER:identifier
      PACKAGE:package_name DESCRIPTION:description)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 suffix)
    list(GET pair 1 key)
    string(JSON value ERROR_VARIABLE error GET "${text}" "${key}")
    if(error)
      message(FATAL_ERROR "${file}: cannot read `${key}`: ${error}")
    endif()
    if(NOT value MATCHES "^[A-Za-z0-9][A-Za-z0-9 ._+-]*$")
      message(FATAL_ERROR "${file}: `${key}` must be letters, digits, blanks and . _ + - only, "
        "not \"${value}\"")
    endif()
    set(SORVANEL_PRODUCT_${suffix} "${value}" PARENT_SCOPE)
    if(suffix STREQUAL "VERSION")
      if(NOT value MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+)")
        message(FATAL_ERROR "${file}: `version` must start with major.minor.patch, not \"${value}\"")
      endif()
      set(SORVANEL_PRODUCT_VERSION_CORE "${CMAKE_MATCH_1}" PARENT_SCOPE)
    endif()
  endforeach()
endfunction()
