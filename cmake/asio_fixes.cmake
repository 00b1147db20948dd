# Asio 1.22's epoll reactor recycles the record of a closed descriptor at once, even while that
# record still sits in the scheduler's queue with the readiness the closed descriptor last
# reported. A descriptor registered in between (the pidfd of an engine started right after a
# burst of closing connections, say) inherits that readiness: its wait completes although
# nothing happened on it. The copy made here clears the readiness when a descriptor is
# deregistered, so a queued record of a closed descriptor performs nothing. It is put in front
# of the system headers; any other Asio is used as it is.
set(_asio_ipp "${ASIO_INCLUDE_DIR}/asio/detail/impl/epoll_reactor.ipp")
set(_asio_fix_dir "${CMAKE_BINARY_DIR}/asio-fixes")
file(READ "${_asio_ipp}" _asio_src)
set(_asio_old "    descriptor_data->descriptor_ = -1;
    descriptor_data->shutdown_ = true;

    descriptor_lock.unlock();

    ASIO_HANDLER_REACTOR_DEREGISTRATION((
          context(), static_cast<uintmax_t>(descriptor),
          reinterpret_cast<uintmax_t>(descriptor_data)));

    scheduler_.post_deferred_completions(ops);")
string(FIND "${_asio_src}" "${_asio_old}" _asio_at)
file(READ "${ASIO_INCLUDE_DIR}/asio/version.hpp" _asio_version_hpp)
string(REGEX MATCH "define ASIO_VERSION ([0-9]+)" _ "${_asio_version_hpp}")
set(CORVANE_ASIO_VERSION "${CMAKE_MATCH_1}")
if(_asio_at GREATER -1)
  set(_asio_new "    descriptor_data->descriptor_ = -1;
    descriptor_data->shutdown_ = true;
    // corvane: a record still queued with this descriptor's last readiness must not hand it
    // to the next descriptor that gets this record.
    descriptor_data->set_ready_events(0);

    descriptor_lock.unlock();

    ASIO_HANDLER_REACTOR_DEREGISTRATION((
          context(), static_cast<uintmax_t>(descriptor),
          reinterpret_cast<uintmax_t>(descriptor_data)));

    scheduler_.post_deferred_completions(ops);")
  string(REPLACE "${_asio_old}" "${_asio_new}" _asio_src "${_asio_src}")
  file(WRITE "${_asio_fix_dir}/asio/detail/impl/epoll_reactor.ipp.tmp" "${_asio_src}")
  file(COPY_FILE "${_asio_fix_dir}/asio/detail/impl/epoll_reactor.ipp.tmp"
       "${_asio_fix_dir}/asio/detail/impl/epoll_reactor.ipp" ONLY_IF_DIFFERENT)
  include_directories(BEFORE "${_asio_fix_dir}")
  add_compile_definitions(CORVANE_ASIO_REACTOR_FIXED=1)
  message(STATUS "Asio ${CORVANE_ASIO_VERSION}: epoll reactor fix applied")
else()
  message(STATUS "Asio ${CORVANE_ASIO_VERSION}: epoll reactor used as it is")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_asio_ipp}")
