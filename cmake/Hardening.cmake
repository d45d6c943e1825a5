# Hardening of everything built here, the flags Debian's dpkg-buildflags gives with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all:
#   - stack protector, format-string checks and stack-clash protection for every build;
#   - _FORTIFY_SOURCE=2 where the compiler optimises (it needs -O1 or more, and is pointless
#     beside the sanitizers, which check the same calls themselves);
#   - position-independent executables, full RELRO and immediate binding (-z relro -z now), so
#     the relocation tables are read-only once the agent runs.
# TAVO_HARDEN=OFF leaves them out, for experiments with other compilers or linkers.
option(TAVO_HARDEN "Build with the hardening flags of a Debian package" ON)

if(TAVO_HARDEN)
    include(CheckPIESupported)
    check_pie_supported(LANGUAGES C CXX)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)

    add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security
                        -fstack-clash-protection)
    if(NOT TAVO_SANITIZE)
        add_compile_definitions(
            $<$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>:_FORTIFY_SOURCE=2>)
    endif()
    add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
