# libvips for Kestrova. vcpkg's own port turns every meson option off that is not one of its
# features, so it builds without HEIF and GIF. This one adds:
#   heif     libheif through libvips' loadable module vips-heif, never linked into libvips
#            itself: a missing libheif DLL then costs HEIC only, not the program's start;
#   nsgif    GIF loading with the libnsgif that libvips carries;
#   modules  module loading, which heif needs;
# and always builds with libexif, without which libvips reports no EXIF orientation.
vcpkg_from_github(
    OUT_SOURCE_PATH SOURCE_PATH
    REPO libvips/libvips
    REF "v${VERSION}"
    SHA512 6861bc7a65137817613448c2e5e44def7845e5537d68e43d245bf3b45eb0fad7ea297bc3864905ae4e33dbf11bc21ec6f76626ff92d15ee1aac6959768fbd256
    HEAD_REF master
)

# libvips 8.18 always builds its fuzz targets, which MSVC cannot compile (they rely on weak
# symbols); nothing of them is installed.
vcpkg_replace_string("${SOURCE_PATH}/meson.build" "subdir('fuzz')" "")

# glib-mkenums and friends, from the host's glib.
vcpkg_add_to_path("${CURRENT_HOST_INSTALLED_DIR}/tools/glib")

# Every feature and boolean option of libvips 8.18's meson_options.txt is set here, each on or
# off, so that nothing is switched on because some other port happens to be installed.
# auto_features=disabled covers options that a later libvips adds.
set(feature_options
    archive cfitsio cgif exif fftw fontconfig heif heif-module highway imagequant
    introspection jpeg jpeg-xl jpeg-xl-module lcms magick magick-module matio modules nifti
    openexr openjpeg openslide openslide-module orc pangocairo pdfium png poppler
    poppler-module quantizr raw rsvg spng tiff uhdr webp zlib)
set(boolean_options analyze cplusplus cpp-docs deprecated docs examples nsgif ppm radiance vapi)

set(wanted ${FEATURES} exif)
if("heif" IN_LIST FEATURES)
    list(APPEND wanted heif-module)
endif()

set(meson_options -Dauto_features=disabled)
foreach(option IN LISTS feature_options)
    if(option IN_LIST wanted)
        list(APPEND meson_options "-D${option}=enabled")
    else()
        list(APPEND meson_options "-D${option}=disabled")
    endif()
endforeach()
foreach(option IN LISTS boolean_options)
    if(option IN_LIST wanted)
        list(APPEND meson_options "-D${option}=true")
    else()
        list(APPEND meson_options "-D${option}=false")
    endif()
endforeach()

vcpkg_configure_meson(
    SOURCE_PATH "${SOURCE_PATH}"
    OPTIONS ${meson_options}
)
vcpkg_install_meson()
vcpkg_copy_pdbs()
vcpkg_fixup_pkgconfig()

# Modules are DLLs that libvips loads from lib/vips-modules-<major.minor>, beside nothing that
# links to them: the import libraries meson writes for them serve nobody.
file(GLOB module_import_libs
    "${CURRENT_PACKAGES_DIR}/lib/vips-modules-*/*.lib"
    "${CURRENT_PACKAGES_DIR}/debug/lib/vips-modules-*/*.lib")
if(module_import_libs)
    file(REMOVE ${module_import_libs})
endif()
if("modules" IN_LIST FEATURES)
    set(VCPKG_POLICY_ALLOW_DLLS_IN_LIB enabled)
    set(VCPKG_POLICY_DLLS_WITHOUT_LIBS enabled)
endif()

# libvips always builds its command-line programs; they go to tools/libvips.
vcpkg_copy_tools(TOOL_NAMES vips vipsedit vipsheader vipsthumbnail AUTO_CLEAN)

file(REMOVE_RECURSE "${CURRENT_PACKAGES_DIR}/debug/share")
vcpkg_install_copyright(FILE_LIST "${SOURCE_PATH}/LICENSE")
