# The icon and the version information of the Windows programs (and the installer's icon): the
# Linux package's icon drawn at the sizes Windows shows, packed into one .ico at build time.
find_program(RSVG_CONVERT_EXECUTABLE rsvg-convert REQUIRED)
find_program(ICOTOOL_EXECUTABLE icotool REQUIRED)

set(LOADER_ICON_SOURCE ${PROJECT_SOURCE_DIR}/packaging/icons/com.mirelta.ApplicationLoader.svg)
# At the top of the build tree, where the installer's build and its test find it.
set(LOADER_ICON_FILE ${PROJECT_BINARY_DIR}/application-loader.ico)
set(_icon_sizes 16 20 24 32 40 48 64 256)
set(_icon_commands)
set(_icon_pictures)
foreach(size IN LISTS _icon_sizes)
  set(picture ${CMAKE_CURRENT_BINARY_DIR}/icon/${size}.png)
  list(APPEND _icon_commands
    COMMAND ${RSVG_CONVERT_EXECUTABLE} -w ${size} -h ${size} -o ${picture} ${LOADER_ICON_SOURCE})
  if(size EQUAL 256)
    # The large one stays PNG inside the .ico, as Windows Vista and later read it: a fifth of
    # the size of a bitmap.
    list(APPEND _icon_pictures --raw=${picture})
  else()
    list(APPEND _icon_pictures ${picture})
  endif()
endforeach()
add_custom_command(
  OUTPUT ${LOADER_ICON_FILE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/icon
  ${_icon_commands}
  COMMAND ${ICOTOOL_EXECUTABLE} -c -o ${LOADER_ICON_FILE} ${_icon_pictures}
  DEPENDS ${LOADER_ICON_SOURCE}
  COMMENT "Drawing the Windows icon application-loader.ico"
  VERBATIM)
add_custom_target(loader_windows_icon DEPENDS ${LOADER_ICON_FILE})
set_target_properties(loader_windows_icon PROPERTIES ICON_FILE ${LOADER_ICON_FILE})

# CMake keeps "1.00" as major 1, minor "00"; the resource compiler reads 00 as octal zero, so
# spell the minor as a plain number.
math(EXPR LOADER_VERSION_MINOR "${PROJECT_VERSION_MINOR}+0")

# loader_version_resource(TARGET DESCRIPTION): the icon and version information in TARGET.exe.
function(loader_version_resource target description)
  set(LOADER_FILE_NAME ${target})
  set(LOADER_FILE_DESCRIPTION ${description})
  set(resource ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/VersionInfo.rc.in ${resource} @ONLY)
  set_source_files_properties(${resource} PROPERTIES OBJECT_DEPENDS ${LOADER_ICON_FILE})
  target_sources(${target} PRIVATE ${resource})
  add_dependencies(${target} loader_windows_icon)
endfunction()
