// Run-time options of the Sanitize build, built into each of its programs. They hold even when a
// program is started with an empty environment, and the environment variables can still add to
// or override them. Any finding, leaks included, ends the program with status 86 (a value the
// programs never use themselves) instead of letting it go on.

#define EXIT_OPTIONS "halt_on_error=1:abort_on_error=0:exitcode=86:print_stacktrace=1"

const char* __asan_default_options(void);
const char* __ubsan_default_options(void);
const char* __lsan_default_options(void);

const char* __asan_default_options(void)
{
    return EXIT_OPTIONS ":detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
                        ":check_initialization_order=1:strict_init_order=1"
                        // the tests preload shims of their own ahead of the run-time
                        ":verify_asan_link_order=0";
}

const char* __ubsan_default_options(void)
{
    return EXIT_OPTIONS;
}

const char* __lsan_default_options(void)
{
    return "exitcode=86";
}
