# How the program is installed and packaged. On Linux: a normal install (program, .desktop
# file, icons) and a .deb that depends on the distribution's own libraries. On Windows: one
# folder that runs where it is unzipped, packed as a ZIP. Included at the end of the top-level
# CMakeLists.txt, once the kestrova target exists.
include(GNUInstallDirs)

set(KESTROVA_PACKAGING_DIR "${PROJECT_SOURCE_DIR}/packaging")

set(CPACK_PACKAGE_NAME kestrova)
set(CPACK_PACKAGE_VENDOR "Kestrova")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Turns photos into small JPEGs for web sites")
set(CPACK_PACKAGE_DESCRIPTION
    "Select photos (HEIC, JPEG, PNG, WebP, TIFF, GIF), pick the longest edge, press one button \
and get one upright sRGB JPEG per photo, without EXIF, GPS or colour profile.")
set(CPACK_PACKAGE_CONTACT "Kestrova developers <kestrova@example.com>")
set(CPACK_STRIP_FILES ON)

# The program is GPL-3.0-or-later: Debian's libavcodec, which decodes its HEIC tiles, is built
# with GPL parts, and the whole is then a GPL work. The licence goes with every package.
if(WIN32)
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION .)
else()
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/kestrova")
endif()

if(WIN32)
  # --- the program's resources: icon, version block, application manifest ---
  set(KESTROVA_RC_ICON "${KESTROVA_PACKAGING_DIR}/icons/kestrova.ico")
  if(MSVC)
    # The linker merges a .manifest listed among the sources into the one it writes itself.
    set(KESTROVA_RC_MANIFEST_LINE "")
    target_sources(kestrova PRIVATE "${KESTROVA_PACKAGING_DIR}/windows/kestrova.manifest")
  else()
    # MinGW's linker writes none: the manifest goes in as resource 1 of type 24 (RT_MANIFEST).
    set(KESTROVA_RC_MANIFEST_LINE "1 24 \"${KESTROVA_PACKAGING_DIR}/windows/kestrova.manifest\"")
  endif()
  configure_file("${KESTROVA_PACKAGING_DIR}/windows/kestrova.rc.in" "${PROJECT_BINARY_DIR}/kestrova.rc" @ONLY)
  target_sources(kestrova PRIVATE "${PROJECT_BINARY_DIR}/kestrova.rc")

  # --- the folder: kestrova.exe at its top, every DLL beside it ---
  # libvips takes the folder of its DLL as its prefix and loads modules from
  # <prefix>/lib/vips-modules-<major.minor>. The DLLs a module needs (libheif, libde265) go
  # beside kestrova.exe, where Windows looks when libvips loads the module.
  install(TARGETS kestrova RUNTIME_DEPENDENCY_SET kestrova_runtime RUNTIME DESTINATION .)

  string(REGEX MATCH "^[0-9]+\\.[0-9]+" kestrova_vips_series "${VIPS_VERSION}")
  set(kestrova_vips_modules "lib/vips-modules-${kestrova_vips_series}")
  set(kestrova_heif_module "${VIPS_LIBDIR}/vips-modules-${kestrova_vips_series}/vips-heif.dll")
  if(EXISTS "${kestrova_heif_module}")
    add_library(kestrova_vips_heif MODULE IMPORTED)
    set_target_properties(kestrova_vips_heif PROPERTIES IMPORTED_LOCATION "${kestrova_heif_module}")
    install(IMPORTED_RUNTIME_ARTIFACTS kestrova_vips_heif
            RUNTIME_DEPENDENCY_SET kestrova_runtime
            LIBRARY DESTINATION "${kestrova_vips_modules}"
            RUNTIME DESTINATION "${kestrova_vips_modules}")
  else()
    message(WARNING "No libvips HEIF module at ${kestrova_heif_module}: the package will read no HEIC")
  endif()

  # Qt's plugins: the platform plugin the program cannot start without, and the native style.
  if(COMMAND qt_generate_deploy_script)
    # Qt's own deployment tool (windeployqt) places them, run when the folder is installed.
    qt_generate_deploy_script(
      TARGET kestrova
      OUTPUT_SCRIPT kestrova_qt_deploy
      CONTENT "
qt_deploy_runtime_dependencies(
    EXECUTABLE \"$<TARGET_FILE:kestrova>\"
    BIN_DIR .
    PLUGINS_DIR .
    NO_TRANSLATIONS
    NO_COMPILER_RUNTIME
    DEPLOY_TOOL_OPTIONS --no-system-d3d-compiler --no-opengl-sw
)")
    install(SCRIPT "${kestrova_qt_deploy}")
  else()
    # Qt before 6.5 has no deployment script: the plugins are copied from their targets.
    foreach(plugin platforms:QWindowsIntegrationPlugin styles:QWindowsVistaStylePlugin
                   styles:QModernWindowsStylePlugin)
      string(REPLACE ":" ";" plugin "${plugin}")
      list(GET plugin 0 plugin_type)
      list(GET plugin 1 plugin_target)
      if(TARGET Qt6::${plugin_target})
        install(IMPORTED_RUNTIME_ARTIFACTS Qt6::${plugin_target}
                RUNTIME_DEPENDENCY_SET kestrova_runtime
                LIBRARY DESTINATION ${plugin_type}
                RUNTIME DESTINATION ${plugin_type})
      endif()
    endforeach()
  endif()

  # Where the DLLs are found: vcpkg's tree, else beside libvips and Qt.
  set(kestrova_dll_dirs "${VIPS_PREFIX}/bin")
  if(DEFINED QT6_INSTALL_PREFIX AND DEFINED QT6_INSTALL_BINS)
    list(APPEND kestrova_dll_dirs "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}")
  endif()
  if(DEFINED VCPKG_INSTALLED_DIR AND DEFINED VCPKG_TARGET_TRIPLET)
    list(PREPEND kestrova_dll_dirs "${VCPKG_INSTALLED_DIR}/${VCPKG_TARGET_TRIPLET}/bin")
  endif()
  if(MINGW)
    # MinGW's own runtime DLLs (libstdc++, libgcc, winpthread) live with the compiler.
    foreach(runtime_dll libstdc++-6.dll libwinpthread-1.dll)
      execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${runtime_dll}
                      OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(IS_ABSOLUTE "${runtime_path}")
        get_filename_component(runtime_dir "${runtime_path}" DIRECTORY)
        list(APPEND kestrova_dll_dirs "${runtime_dir}")
      endif()
    endforeach()
  endif()
  # More folders to search, for builds on Linux: its disk tells letter cases apart while DLL
  # names are matched in lower case, so a cross build hands in folders of lower-case links.
  set(KESTROVA_DLL_DIRS "" CACHE STRING "More folders in which to look for the DLLs to ship")
  list(APPEND kestrova_dll_dirs ${KESTROVA_DLL_DIRS})
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_HOST_WIN32)
    # Built on Linux: the DLLs' imports are read with the cross toolchain's objdump.
    install(CODE "
      set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
      set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
      set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND \"${CMAKE_OBJDUMP}\")")
  endif()
  # libavcodec is loaded when the first HEIC comes (imaging/heic/avcodec_library.*): no import names
  # its DLLs, so they (and what they import) are added by the names the program loads.
  foreach(kestrova_av avcodec-${KESTROVA_AVCODEC_MAJOR} avutil-${KESTROVA_AVUTIL_MAJOR})
    find_file(kestrova_${kestrova_av}_dll ${kestrova_av}.dll PATHS ${kestrova_dll_dirs}
              NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(kestrova_${kestrova_av}_dll)
      add_library(kestrova_${kestrova_av} MODULE IMPORTED)
      set_target_properties(kestrova_${kestrova_av} PROPERTIES IMPORTED_LOCATION "${kestrova_${kestrova_av}_dll}")
      install(IMPORTED_RUNTIME_ARTIFACTS kestrova_${kestrova_av}
              RUNTIME_DEPENDENCY_SET kestrova_runtime
              LIBRARY DESTINATION .
              RUNTIME DESTINATION .)
    else()
      message(WARNING "No ${kestrova_av}.dll: the package will decode every HEIC through libheif")
    endif()
  endforeach()

  # DLL names are matched in lower case. Nothing comes from the build machine's System32: MSVC's
  # C runtime is added from Visual Studio's redistributable folder below.
  install(RUNTIME_DEPENDENCY_SET kestrova_runtime
          DIRECTORIES ${kestrova_dll_dirs}
          PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-"
          POST_EXCLUDE_REGEXES "[/\\\\][Ss][Yy][Ss][Tt][Ee][Mm]32[/\\\\]"
          RUNTIME DESTINATION .)

  # MSVC's runtime DLLs (vcruntime, msvcp), from Visual Studio's redistributable folder.
  set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION .)
  include(InstallRequiredSystemLibraries)

  # The licences of what the folder holds, as vcpkg records them per port. Ports that only
  # build things (vcpkg's helpers, pkgconf, GoogleTest) ship nothing.
  if(DEFINED VCPKG_INSTALLED_DIR AND DEFINED VCPKG_TARGET_TRIPLET)
    file(GLOB kestrova_copyrights "${VCPKG_INSTALLED_DIR}/${VCPKG_TARGET_TRIPLET}/share/*/copyright")
    foreach(copyright IN LISTS kestrova_copyrights)
      get_filename_component(port_dir "${copyright}" DIRECTORY)
      get_filename_component(port "${port_dir}" NAME)
      if(port MATCHES "^(vcpkg-.*|pkgconf|gtest)$")
        continue()
      endif()
      install(FILES "${copyright}" DESTINATION "licenses/${port}")
    endforeach()
  endif()

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "Kestrova-${PROJECT_VERSION}-win64")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  install(TARGETS kestrova RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(FILES "${KESTROVA_PACKAGING_DIR}/linux/kestrova.desktop"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
  install(FILES "${KESTROVA_PACKAGING_DIR}/icons/kestrova.svg"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")
  foreach(size 16 24 32 48 64 128 256)
    install(FILES "${KESTROVA_PACKAGING_DIR}/icons/kestrova-${size}.png"
            DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps"
            RENAME kestrova.png)
  endforeach()

  # The .deb: its Depends are read from the program's own links by dpkg-shlibdeps, so they
  # name the distribution's packages (libvips42, libqt6widgets6, libyuv0, ...). HEIC support
  # comes through libvips' HEIF module, which needs libheif: libavcodec only speeds up what that
  # module reads.
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # libavcodec is loaded at run time, so dpkg-shlibdeps does not see it.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libavcodec${KESTROVA_AVCODEC_MAJOR} | libavcodec-extra${KESTROVA_AVCODEC_MAJOR}")
  # xdg-utils: "Open Folder" in the Done box hands the folder to xdg-open.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libheif1, xdg-utils")
endif()

include(CPack)
