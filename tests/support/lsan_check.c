/* A LeakSanitizer check that can run inside a live interpreter.
 *
 * The interpreter keeps the frames of running Python code in stack chunks
 * of its own, mapped memory that LeakSanitizer does not scan, so an object
 * held only by a running frame would look leaked.  varkel_leak_check
 * registers every chunk of every thread of the current interpreter as a
 * root region, runs a recoverable leak check (which prints its report to
 * standard error) and unregisters the chunks again.
 *
 * Checking while the interpreter still runs, rather than at exit, keeps
 * the interpreter's and the libraries' one-time allocations reachable:
 * what is reported is memory that nothing points to any more.
 *
 * Load it with ctypes.PyDLL (the caller must hold the interpreter lock) in
 * a process that runs with the sanitizer's runtime preloaded.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sanitizer/lsan_interface.h>

#define EXPORT __attribute__((visibility("default")))

static void
for_each_chunk(void (*action)(const void *, size_t))
{
    PyInterpreterState *interp = PyInterpreterState_Get();
    for (PyThreadState *t = PyInterpreterState_ThreadHead(interp); t != NULL;
         t = PyThreadState_Next(t)) {
        for (_PyStackChunk *c = t->datastack_chunk; c != NULL; c = c->previous) {
            action(c, c->size);
        }
    }
}

/* Returns 1 if leaks were found (and reported), else 0. */
EXPORT int
varkel_leak_check(void)
{
    for_each_chunk(__lsan_register_root_region);
    int leaked = __lsan_do_recoverable_leak_check();
    for_each_chunk(__lsan_unregister_root_region);
    return leaked;
}
