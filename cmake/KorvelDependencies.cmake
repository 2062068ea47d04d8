# Every third-party library, found once for the whole tree (installed by scripts/setup).

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

find_package(Boost 1.74 REQUIRED CONFIG COMPONENTS
    system filesystem program_options log log_setup thread locale date_time random regex
    iostreams nowide)
# Boost.Log is linked as a shared library; the headers need to know.
add_compile_definitions(BOOST_LOG_DYN_LINK BOOST_ALL_NO_LIB)

find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(websocketpp CONFIG REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(TIFF REQUIRED)
find_package(JPEG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PIXMAN REQUIRED IMPORTED_TARGET pixman-1)
# The headset integration hears of HID devices coming and going through a udev monitor.
pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon)
pkg_check_modules(SYSTEMD IMPORTED_TARGET libsystemd)
find_package(X11 REQUIRED)
# The fax printer's CUPS backend.
find_package(Cups 2.4 REQUIRED)

# OpenCV core and imgproc ship no CMake configuration on Debian.
find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
find_library(OPENCV_CORE_LIBRARY opencv_core REQUIRED)
find_library(OPENCV_IMGPROC_LIBRARY opencv_imgproc REQUIRED)
add_library(korvel_opencv INTERFACE)
add_library(korvel::opencv ALIAS korvel_opencv)
target_include_directories(korvel_opencv SYSTEM INTERFACE ${OPENCV_INCLUDE_DIR})
target_link_libraries(korvel_opencv INTERFACE ${OPENCV_CORE_LIBRARY} ${OPENCV_IMGPROC_LIBRARY})

# wxWidgets only for the GUI targets; found lazily so that other builds stay fast to configure.
macro(korvel_find_wx)
    if(NOT wxWidgets_FOUND)
        find_package(wxWidgets 3.2 REQUIRED COMPONENTS core base)
    endif()
endmacro()

if(KORVEL_BUILD_TESTS)
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()
if(KORVEL_BUILD_BENCH AND NOT KORVEL_SANITIZE)
    find_package(benchmark REQUIRED)
endif()
