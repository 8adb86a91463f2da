# Python package pytavro3: the extension modules `ormel`, `core` and
# `hamiltonian`. Each links the one shared library `tavro3`, so process-wide
# state (default-name counters, tables, random engines) exists once.
#
# In-tree build: the modules, a copy of python/pytavro3/__init__.py and
# libtavro3.so land in ${CMAKE_BINARY_DIR}/python/pytavro3, so
# PYTHONPATH=<build>/python imports the package.
# Installed (pip install . through scikit-build-core): the same files go into
# the package directory pytavro3/, the modules finding the library through
# RPATH $ORIGIN.
if(NOT TAVRO3_BUILD_PYTHON)
  return()
endif()

# Without CPython 3.12 or pybind11 2.x the modules are skipped with a warning,
# so a C++-only configure still works; scripts/setup.sh passes both. A wheel
# build (scikit-build-core sets SKBUILD) must not produce a package without its
# modules, so there the same conditions are fatal.
if(SKBUILD)
  set(_tavro3_python_missing FATAL_ERROR)
else()
  set(_tavro3_python_missing WARNING)
endif()
find_package(Python 3.12 EXACT COMPONENTS Interpreter Development.Module)
if(NOT Python_FOUND)
  message(${_tavro3_python_missing}
    "CPython 3.12 (Interpreter, Development.Module) not found: the Python modules are not "
    "built. Pass -DPython_EXECUTABLE=<python3.12>.")
  return()
endif()
if(NOT pybind11_DIR)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -m pybind11 --cmakedir
    OUTPUT_VARIABLE _tavro3_pybind11_dir OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _tavro3_pybind11_rc ERROR_QUIET)
  if(_tavro3_pybind11_rc EQUAL 0)
    set(pybind11_DIR "${_tavro3_pybind11_dir}" CACHE PATH "pybind11 CMake directory")
  endif()
endif()
find_package(pybind11 2.12 CONFIG)
if(NOT pybind11_FOUND OR pybind11_VERSION VERSION_GREATER_EQUAL 3)
  message(${_tavro3_python_missing}
    "pybind11 2.x (2.12 or newer) not found: the Python modules are not built. "
    "Pass -Dpybind11_DIR=$(python -m pybind11 --cmakedir).")
  return()
endif()

set(TAVRO3_PYTHON_PACKAGE_DIR ${CMAKE_BINARY_DIR}/python/pytavro3)
file(MAKE_DIRECTORY ${TAVRO3_PYTHON_PACKAGE_DIR})
configure_file(${PROJECT_SOURCE_DIR}/python/pytavro3/__init__.py
  ${TAVRO3_PYTHON_PACKAGE_DIR}/__init__.py COPYONLY)

# A module is added only once every component it binds is declared, so the
# configure and the full build stay valid while parts are still missing.
get_property(_tavro3_components GLOBAL PROPERTY TAVRO3_COMPONENTS)
set(TAVRO3_PYTHON_MODULES "")
function(tavro3_python_module name)
  cmake_parse_arguments(M "" "" "SOURCES;NEEDS" ${ARGN})
  foreach(c ${M_NEEDS})
    if(NOT c IN_LIST _tavro3_components)
      if(SKBUILD)
        message(FATAL_ERROR "pytavro3.${name}: component ${c} is missing")
      endif()
      message(STATUS "pytavro3.${name}: not built yet (component ${c} missing)")
      return()
    endif()
  endforeach()
  pybind11_add_module(${name} MODULE ${M_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src/Python)
  target_link_libraries(${name} PRIVATE tavro3)
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${TAVRO3_PYTHON_PACKAGE_DIR}
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${name} LIBRARY DESTINATION pytavro3 COMPONENT python)
  set(TAVRO3_PYTHON_MODULES ${TAVRO3_PYTHON_MODULES} ${name} PARENT_SCOPE)
endfunction()

file(GLOB TAVRO3_PY_ORMEL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/Python/*.cpp)
# The core module releases the GIL as the ormel module does, each with a copy
# of its own (modules share no state).
file(GLOB TAVRO3_PY_CORE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/Python/core/*.cpp)
list(APPEND TAVRO3_PY_CORE_SOURCES ${PROJECT_SOURCE_DIR}/src/Python/ReleasedGil.cpp)
file(GLOB TAVRO3_PY_HAMILTONIAN_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/Python/hamiltonian/*.cpp)

if(TAVRO3_PY_ORMEL_SOURCES)
  tavro3_python_module(ormel SOURCES ${TAVRO3_PY_ORMEL_SOURCES}
    NEEDS t3_gates t3_circuit t3_state t3_sim t3_varbase t3_variational)
endif()
if(TAVRO3_PY_CORE_SOURCES)
  tavro3_python_module(core SOURCES ${TAVRO3_PY_CORE_SOURCES}
    NEEDS t3_gates t3_circuit t3_state t3_sim t3_varbase t3_variational)
endif()
if(TAVRO3_PY_HAMILTONIAN_SOURCES)
  tavro3_python_module(hamiltonian SOURCES ${TAVRO3_PY_HAMILTONIAN_SOURCES} NEEDS t3_varbase)
endif()

# The library target is made after every fragment has been read; place and
# install it at the end of the root directory.
function(_tavro3_python_place_library)
  if(NOT TARGET tavro3 OR NOT TAVRO3_PYTHON_MODULES)
    return()
  endif()
  set_target_properties(tavro3 PROPERTIES INSTALL_RPATH "$ORIGIN")
  add_custom_target(pytavro3_library ALL
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:tavro3> ${TAVRO3_PYTHON_PACKAGE_DIR}/
    DEPENDS tavro3
    COMMENT "Placing libtavro3 beside the Python modules")
  foreach(m ${TAVRO3_PYTHON_MODULES})
    add_dependencies(${m} pytavro3_library)
  endforeach()
  install(TARGETS tavro3 LIBRARY DESTINATION pytavro3 COMPONENT python)
endfunction()
cmake_language(DEFER CALL _tavro3_python_place_library)
