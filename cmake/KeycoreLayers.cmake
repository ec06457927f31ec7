# The layers of libkeycore, one object library each. A layer's sources see, through an include
# directory of links made at configure time, only the folders named in SEES: its own and those of the
# layers below it. An #include of a header of an upper layer does not compile. USES names the layers
# below that it calls (the edges of `cmake --graphviz`).
#
#   keycore_layer(NAME DIR folder SEES folder... [USES layer...])
function(keycore_layer name)
    cmake_parse_arguments(LAYER "" "DIR" "SEES;USES" ${ARGN})
    file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${LAYER_DIR}/*.cpp)
    add_library(${name} OBJECT ${_sources})
    keycore_project_target(${name})
    set(_view ${CMAKE_BINARY_DIR}/layer-includes/${name})
    file(REMOVE_RECURSE ${_view})
    foreach(_folder ${LAYER_SEES})
        get_filename_component(_parent ${_view}/${_folder} DIRECTORY)
        file(MAKE_DIRECTORY ${_parent})
        file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${_folder} ${_view}/${_folder} SYMBOLIC)
    endforeach()
    target_include_directories(${name} PRIVATE ${_view} ${CMAKE_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC keycore::deps ${LAYER_USES})
    set_property(GLOBAL APPEND PROPERTY KEYCORE_LAYERS ${name})
endfunction()

# Bottom to top.
keycore_layer(keycore_runtime DIR runtime
    SEES runtime)
keycore_layer(keycore_crypto_sm DIR crypto/sm
    SEES runtime crypto/sm
    USES keycore_runtime)
keycore_layer(keycore_device DIR device
    SEES runtime crypto/sm device
    USES keycore_crypto_sm keycore_runtime)
keycore_layer(keycore_pkcs11 DIR pkcs11
    SEES runtime crypto/sm device pkcs11
    USES keycore_device keycore_runtime)
keycore_layer(keycore_crypto DIR crypto
    SEES runtime crypto device pkcs11
    USES keycore_pkcs11 keycore_device keycore_runtime)
keycore_layer(keycore_pkcs11_exports DIR pkcs11/exports
    SEES runtime crypto device pkcs11
    USES keycore_crypto keycore_pkcs11 keycore_runtime)
keycore_layer(keycore_skf DIR skf
    SEES runtime crypto/sm device pkcs11 skf
    USES keycore_pkcs11 keycore_device keycore_runtime)
