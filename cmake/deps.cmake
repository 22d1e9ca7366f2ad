# Every outside library, found once and offered as an imported target named varo::<name>.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
find_package(Boost 1.81.0 EXACT REQUIRED COMPONENTS url CONFIG)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)

# A library pkg-config knows, offered as varo::<name>; the pkg-config modules follow the name.
function(varo_pkg_config name)
  string(TOUPPER ${name} prefix)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${ARGN})
  add_library(varo::${name} ALIAS PkgConfig::${prefix})
endfunction()

varo_pkg_config(ngtcp2 libngtcp2 libngtcp2_crypto_gnutls)
varo_pkg_config(gnutls gnutls)
varo_pkg_config(opus opus)
varo_pkg_config(x265 x265)
varo_pkg_config(ffmpeg libavcodec libavutil libswscale)
# VA-API's profile and entry-point lists, asked of the render nodes libavutil opens.
varo_pkg_config(va libva)
varo_pkg_config(png libpng)
varo_pkg_config(turbojpeg libturbojpeg)
varo_pkg_config(qrencode libqrencode)
varo_pkg_config(x11 x11 xext xtst xfixes xrandr xdamage)
varo_pkg_config(pulse libpulse-simple libpulse)
varo_pkg_config(glfw glfw3)
varo_pkg_config(gl gl)
# Unicode properties and case mapping of typed names and pasted links.
varo_pkg_config(icu icu-uc)

# Targets found above, one or several together, offered as varo::<name> (varo_<name> underneath).
function(varo_bundle name)
  add_library(varo_${name} INTERFACE)
  target_link_libraries(varo_${name} INTERFACE ${ARGN})
  add_library(varo::${name} ALIAS varo_${name})
endfunction()

# Asio with coroutines, Beast and Boost.URL: header-only apart from boost_url.
varo_bundle(boost Boost::headers Boost::url Threads::Threads)
target_compile_definitions(varo_boost INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
if(VARO_SANITIZE MATCHES "thread")
  # Asio's own reference counts give false reports under ThreadSanitizer.
  target_compile_definitions(varo_boost INTERFACE BOOST_ASIO_DISABLE_STD_ATOMIC)
endif()

add_library(varo::openssl ALIAS OpenSSL::Crypto)
varo_bundle(ssl OpenSSL::SSL OpenSSL::Crypto)
varo_bundle(json nlohmann_json::nlohmann_json)
varo_bundle(log spdlog::spdlog fmt::fmt)
add_library(varo::curl ALIAS CURL::libcurl)

# Dear ImGui 1.86: Debian's static library holds the core and the GLFW and OpenGL 3 back ends.
varo_pkg_config(imgui imgui)
# Gamepads through SDL's game controller layer; pen tablets through XInput2.
varo_pkg_config(sdl2 sdl2)
# Virtual pads and pens through uinput.
varo_pkg_config(evdev libevdev)
varo_pkg_config(xi xi)
# Pictures of the host's windows while they are covered.
varo_pkg_config(xcomposite xcomposite)
# The tray's panes and icons: Cairo image surfaces with Pango text.
varo_pkg_config(cairo cairo pangocairo)
# The privacy covers' words: Xft with fontconfig's choice of face.
varo_pkg_config(xft xft)
# The tray's XEmbed icon: its picture laid over the tray's background with its alpha.
varo_pkg_config(xrender xrender)
# Keep-awake: logind's inhibitors over sd-bus, and the X screen saver held off.
varo_pkg_config(systemd libsystemd)
varo_pkg_config(xss xscrnsaver)
# The users' folder under the state root: a default ACL on its files.
varo_pkg_config(acl libacl)
