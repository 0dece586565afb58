// Linked into the ThreadSanitizer tree's threaded test programs. Debian's cpp-httplib is a shared
// library built without ThreadSanitizer: the runtime sees its memcpy and operator new through the
// interceptors but none of the ordering of its own threads (its worker pool hands requests over
// through code it never sees), and reports the library against itself. Races in our code that
// merely pass through the library still show: only reports with one of its frames are dropped.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}
