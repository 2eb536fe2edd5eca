# For the test scripts (cmake -P): zeb_scratch_folder(prefix) sets _dir to a
# new, empty folder <temporary directory>/<prefix>_<random>; fail(message)
# removes it and stops the script with the message.

function(zeb_scratch_folder prefix)
  if(DEFINED ENV{TMPDIR})
    set(tmp "$ENV{TMPDIR}")
  else()
    set(tmp "/tmp")
  endif()
  string(RANDOM LENGTH 10 suffix)
  set(dir "${tmp}/${prefix}_${suffix}")
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
  set(_dir "${dir}" PARENT_SCOPE)
endfunction()

function(fail message)
  file(REMOVE_RECURSE "${_dir}")
  message(FATAL_ERROR "${message}")
endfunction()
