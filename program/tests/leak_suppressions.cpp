// LeakSanitizer's suppressions for the road's tests: libx265 keeps strings of its parameters that
// it never frees, and fontconfig its process-wide caches. Nothing of our own is covered.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\nleak:libfontconfig.so\n"; }
