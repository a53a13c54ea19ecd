# One library target per area, built from every source in its folder, so that
# adding a unit never needs a CMake edit. An area without sources yet is an
# interface target that carries its include path and dependencies.
function(velmora_area target)
  cmake_parse_arguments(A "" "" "DEPS;EXTRA_DIRS" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(d IN LISTS A_EXTRA_DIRS)
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${A_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${A_DEPS})
  endif()
endfunction()

# Every test source is its own executable, so a unit under work never stops
# the other areas' tests from building.
function(velmora_tests area)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # tests_<area> builds the area's tests alone; ctest -L <area> runs them.
  add_custom_target(tests_${area})
  foreach(src IN LISTS sources)
    get_filename_component(name ${src} NAME_WE)
    set(exe test_${area}_${name})
    add_executable(${exe} ${src})
    add_dependencies(tests_${area} ${exe})
    target_link_libraries(${exe} PRIVATE ${A_DEPS} velmora_testsupport GTest::gtest GTest::gtest_main GTest::gmock)
    # Names without the parameters' values or types: CTest reads a test's
    # name in its kept times only up to the first space, and a printed value
    # ("4-byte object <00-00 00-00>") or type may hold spaces. A case is
    # then named by its index or by the name its suite gives it.
    gtest_discover_tests(${exe}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      NO_PRETTY_TYPES NO_PRETTY_VALUES
      DISCOVERY_MODE PRE_TEST
      # Listing a sanitised test under a loaded machine can take seconds.
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${area}
                 ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VELMORA_TEST_DATA=${CMAKE_SOURCE_DIR}/tests/data")
  endforeach()
endfunction()
