// Fontconfig and Pango keep their font caches for the life of the process; LeakSanitizer
// would report them at exit. The programs these tests start read the same list from
// lsan-fonts.supp.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libpango\n"; }
