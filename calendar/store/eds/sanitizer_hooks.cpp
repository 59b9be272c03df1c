// Read by the sanitizer runtimes only, which look for these hooks in the program itself (not
// in a module opened later). The registry's own thread leaves the object-path table of its
// object manager (a few dozen 8-byte blocks, the same every run) unreachable when it ends; that
// memory is the library's, and the suppression names only the call that makes it. GLib is
// built without frame pointers, so allocation stacks are unwound the slow way or the call
// would not be seen.

extern "C" const char* __lsan_default_suppressions() {
    return "leak:e_dbus_object_manager_client_new_for_bus_sync\n";
}
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
