# Copies the guide's sources into the build tree, where chmcmd may write beside the project file,
# and picks the picture of the window: the real screenshot when there is one, else a stand-in.
# Only files that changed are copied, so the help file is compiled again only when needed.
#   cmake -DSOURCE_DIR=... -DDEST_DIR=... -DFILES=a;b -DPICTURE=... -DPLACEHOLDER=... -P StageGuide.cmake
file(MAKE_DIRECTORY "${DEST_DIR}")
foreach(name IN LISTS FILES)
  file(COPY_FILE "${SOURCE_DIR}/${name}" "${DEST_DIR}/${name}" ONLY_IF_DIFFERENT)
endforeach()
if(EXISTS "${PICTURE}")
  file(COPY_FILE "${PICTURE}" "${DEST_DIR}/main-window.png" ONLY_IF_DIFFERENT)
else()
  file(COPY_FILE "${PLACEHOLDER}" "${DEST_DIR}/main-window.png" ONLY_IF_DIFFERENT)
endif()
