/* Allocation-failure injection for the tests, loaded with LD_PRELOAD.
 *
 * Two counters, both off until armed:
 *
 * - native: malloc, calloc and realloc are wrapped.  While armed, a call
 *   counts when its return address lies inside one shared object (chosen by
 *   a substring of its path, e.g. "/varkel/pagerank."), and the Nth such
 *   call returns null.  Blocks handed to that object while armed are
 *   remembered until freed, so a test can ask whether any is still live
 *   once a call has returned.
 *
 * - python: the interpreter's three allocator domains are wrapped with
 *   PyMem_SetAllocator (on first use).  While armed, every interpreter
 *   allocation counts, whoever asks for it, and the Nth returns null.
 *
 * A test arms a counter with the failing call's number, makes one call,
 * disarms, and reads back how many calls were counted and whether the
 * failure was injected; numbers past the last allocation of the call inject
 * nothing, which ends the loop.
 *
 * Under AddressSanitizer this library must come first in LD_PRELOAD (with
 * ASAN_OPTIONS=verify_asan_link_order=0): the wrappers pass on to the next
 * malloc in the search order, which is then the sanitizer's.
 *
 * Nothing here allocates, and nothing is thread-safe: the tests arm it
 * around single-threaded calls only.
 */
#define _GNU_SOURCE
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlfcn.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

/* --- the real allocator ------------------------------------------------- */

static void *(*real_malloc)(size_t);
static void *(*real_calloc)(size_t, size_t);
static void *(*real_realloc)(void *, size_t);
static void (*real_free)(void *);

/* dlsym may allocate before the real functions are known: those requests
 * are served from here and never freed. */
static unsigned char bootstrap[8192] __attribute__((aligned(16)));
static size_t bootstrap_used;
static int resolving;

static void *
bootstrap_alloc(size_t size)
{
    size = (size + 15) & ~(size_t)15;
    if (size > sizeof bootstrap - bootstrap_used) {
        return NULL;
    }
    void *p = bootstrap + bootstrap_used;
    bootstrap_used += size;
    return p; /* static storage: already zero */
}

static int
in_bootstrap(const void *p)
{
    return (const unsigned char *)p >= bootstrap &&
           (const unsigned char *)p < bootstrap + sizeof bootstrap;
}

static void
resolve(void)
{
    if (real_free != NULL || resolving) {
        return;
    }
    resolving = 1;
    real_malloc = (void *(*)(size_t))dlsym(RTLD_NEXT, "malloc");
    real_calloc = (void *(*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
    real_realloc = (void *(*)(void *, size_t))dlsym(RTLD_NEXT, "realloc");
    real_free = (void (*)(void *))dlsym(RTLD_NEXT, "free");
    resolving = 0;
}

/* --- native counter ------------------------------------------------------ */

static int native_armed;
static uintptr_t target_low, target_high;
static long native_calls, native_fail_at;
static int native_injected;
static size_t native_failed_size;

/* Open-addressing set of the blocks given to the target while armed. */
#define LIVE_SLOTS 4096
static void *live[LIVE_SLOTS];
static long live_count;
static int live_overflow;
#define TOMBSTONE ((void *)1)

static size_t
slot_of(const void *p)
{
    return (size_t)(((uintptr_t)p >> 4) * 0x9E3779B97F4A7C15ull) % LIVE_SLOTS;
}

static void
live_add(void *p)
{
    size_t i = slot_of(p);
    for (size_t n = 0; n < LIVE_SLOTS; ++n, i = (i + 1) % LIVE_SLOTS) {
        if (live[i] == NULL || live[i] == TOMBSTONE) {
            live[i] = p;
            ++live_count;
            return;
        }
    }
    live_overflow = 1;
}

static void
live_remove(const void *p)
{
    if (live_count == 0 || p == NULL) {
        return;
    }
    size_t i = slot_of(p);
    for (size_t n = 0; n < LIVE_SLOTS && live[i] != NULL; ++n, i = (i + 1) % LIVE_SLOTS) {
        if (live[i] == p) {
            live[i] = TOMBSTONE;
            --live_count;
            return;
        }
    }
}

/* Whether this call counts, and if so whether it is the one to fail. */
static int
native_should_fail(const void *caller, size_t size)
{
    if (!native_armed) {
        return 0;
    }
    uintptr_t pc = (uintptr_t)caller;
    if (pc < target_low || pc >= target_high) {
        return 0;
    }
    ++native_calls;
    if (native_calls == native_fail_at) {
        native_injected = 1;
        native_failed_size = size;
        return 1;
    }
    return 0;
}

static int
counted_caller(const void *caller)
{
    uintptr_t pc = (uintptr_t)caller;
    return native_armed && pc >= target_low && pc < target_high;
}

/* While nothing is armed, each wrapper ends in a tail call of the real
 * function and leaves no frame of its own: a sanitizer then sees the true
 * caller of every allocation (it keeps the dynamic loader's allocations out
 * of its leak reports by their caller). */

static __attribute__((noinline)) void *
malloc_slow(size_t size, const void *caller)
{
    if (real_malloc == NULL) {
        resolve();
        if (real_malloc == NULL) {
            return bootstrap_alloc(size);
        }
    }
    if (native_should_fail(caller, size)) {
        return NULL;
    }
    void *p = real_malloc(size);
    if (p != NULL && counted_caller(caller)) {
        live_add(p);
    }
    return p;
}

EXPORT void *
malloc(size_t size)
{
    if (__builtin_expect(real_malloc != NULL && !native_armed, 1)) {
        return real_malloc(size);
    }
    return malloc_slow(size, __builtin_return_address(0));
}

static __attribute__((noinline)) void *
calloc_slow(size_t count, size_t size, const void *caller)
{
    if (real_calloc == NULL) {
        resolve();
        if (real_calloc == NULL) {
            return count != 0 && size > SIZE_MAX / count ? NULL : bootstrap_alloc(count * size);
        }
    }
    if (native_should_fail(caller, count * size)) {
        return NULL;
    }
    void *p = real_calloc(count, size);
    if (p != NULL && counted_caller(caller)) {
        live_add(p);
    }
    return p;
}

EXPORT void *
calloc(size_t count, size_t size)
{
    if (__builtin_expect(real_calloc != NULL && !native_armed, 1)) {
        return real_calloc(count, size);
    }
    return calloc_slow(count, size, __builtin_return_address(0));
}

static __attribute__((noinline)) void *
realloc_slow(void *block, size_t size, const void *caller)
{
    if (real_realloc == NULL) {
        resolve();
    }
    if (in_bootstrap(block) || real_realloc == NULL) {
        void *p = real_malloc != NULL ? real_malloc(size) : bootstrap_alloc(size);
        if (p != NULL && block != NULL) {
            size_t avail = (size_t)(bootstrap + sizeof bootstrap - (unsigned char *)block);
            memcpy(p, block, size < avail ? size : avail);
        }
        return p;
    }
    if (native_should_fail(caller, size)) {
        return NULL;
    }
    void *p = real_realloc(block, size);
    if (p != NULL || size == 0) {
        live_remove(block);
    }
    if (p != NULL && counted_caller(caller)) {
        live_add(p);
    }
    return p;
}

EXPORT void *
realloc(void *block, size_t size)
{
    if (__builtin_expect(real_realloc != NULL && !native_armed && live_count == 0 &&
                             !in_bootstrap(block),
                         1)) {
        return real_realloc(block, size);
    }
    return realloc_slow(block, size, __builtin_return_address(0));
}

EXPORT void
free(void *block)
{
    if (block == NULL || in_bootstrap(block)) {
        return;
    }
    if (real_free == NULL) {
        resolve();
    }
    live_remove(block);
    real_free(block);
}

static void reset_counters(void);

/* Finds the loaded object whose path contains the target string and takes
 * the span of its loaded segments. */
struct search {
    const char *needle;
    uintptr_t low, high;
};

static int
find_object(struct dl_phdr_info *info, size_t size, void *data)
{
    (void)size;
    struct search *s = (struct search *)data;
    if (info->dlpi_name == NULL || strstr(info->dlpi_name, s->needle) == NULL) {
        return 0;
    }
    uintptr_t low = UINTPTR_MAX, high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_LOAD) {
            continue;
        }
        uintptr_t start = info->dlpi_addr + ph->p_vaddr;
        if (start < low) {
            low = start;
        }
        if (start + ph->p_memsz > high) {
            high = start + ph->p_memsz;
        }
    }
    s->low = low;
    s->high = high;
    return 1;
}

/* Arms the native counter for the object whose path contains `object`:
 * its `fail_at`-th counted call fails (0: count only).  Returns 0, or -1 if
 * no loaded object matches. */
static int
arm_native(const char *object, long fail_at)
{
    struct search s = {object, 0, 0};
    if (!dl_iterate_phdr(find_object, &s) || s.high <= s.low) {
        return -1;
    }
    memset(live, 0, sizeof live);
    live_count = 0;
    live_overflow = 0;
    target_low = s.low;
    target_high = s.high;
    reset_counters();
    native_fail_at = fail_at;
    native_armed = 1;
    return 0;
}

/* Blocks that the target got while armed and has not freed; -1 if there
 * were too many to follow. */
EXPORT long
failalloc_live(void)
{
    return live_overflow ? -1 : live_count;
}

/* --- python counter ------------------------------------------------------ */

static int python_armed;
static long python_calls, python_fail_at;
static int python_injected;
static size_t python_failed_size;
static int hooks_installed;
static PyMemAllocatorEx wrapped[3];

static int
python_should_fail(size_t size)
{
    if (!python_armed) {
        return 0;
    }
    ++python_calls;
    if (python_calls == python_fail_at) {
        python_injected = 1;
        python_failed_size = size;
        return 1;
    }
    return 0;
}

static void *
hook_malloc(void *ctx, size_t size)
{
    PyMemAllocatorEx *a = (PyMemAllocatorEx *)ctx;
    return python_should_fail(size) ? NULL : a->malloc(a->ctx, size);
}

static void *
hook_calloc(void *ctx, size_t count, size_t size)
{
    PyMemAllocatorEx *a = (PyMemAllocatorEx *)ctx;
    return python_should_fail(count * size) ? NULL : a->calloc(a->ctx, count, size);
}

static void *
hook_realloc(void *ctx, void *block, size_t size)
{
    PyMemAllocatorEx *a = (PyMemAllocatorEx *)ctx;
    return python_should_fail(size) ? NULL : a->realloc(a->ctx, block, size);
}

static void
hook_free(void *ctx, void *block)
{
    PyMemAllocatorEx *a = (PyMemAllocatorEx *)ctx;
    a->free(a->ctx, block);
}

/* Arms the python counter: the `fail_at`-th interpreter allocation fails
 * (0: count only).  The caller holds the interpreter lock. */
static void
arm_python(long fail_at)
{
    if (!hooks_installed) {
        static const PyMemAllocatorDomain domains[3] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM,
                                                        PYMEM_DOMAIN_OBJ};
        for (int i = 0; i < 3; ++i) {
            PyMem_GetAllocator(domains[i], &wrapped[i]);
            PyMemAllocatorEx hook = {&wrapped[i], hook_malloc, hook_calloc, hook_realloc,
                                     hook_free};
            PyMem_SetAllocator(domains[i], &hook);
        }
        hooks_installed = 1;
    }
    reset_counters();
    python_fail_at = fail_at;
    python_armed = 1;
}

/* --- both ----------------------------------------------------------------- */

static void
reset_counters(void)
{
    native_calls = 0;
    native_fail_at = 0;
    native_injected = 0;
    native_failed_size = 0;
    python_calls = 0;
    python_fail_at = 0;
    python_injected = 0;
    python_failed_size = 0;
}

static void
disarm(void)
{
    native_armed = 0;
    python_armed = 0;
}

/* Calls callable(*args, **kwargs) with one counter armed for exactly the
 * duration of the call: `python` selects the interpreter counter, else the
 * native one for the object whose path contains `object`.  Returns what the
 * call returns (null with its exception set).  Call it through
 * ctypes.PyDLL, which keeps the interpreter lock. */
EXPORT PyObject *
failalloc_call(int python, const char *object, long fail_at, PyObject *callable, PyObject *args,
               PyObject *kwargs)
{
    if (python) {
        arm_python(fail_at);
    }
    else if (arm_native(object, fail_at) < 0) {
        PyErr_Format(PyExc_LookupError, "no loaded object matches %s", object);
        return NULL;
    }
    PyObject *result = PyObject_Call(callable, args, kwargs == Py_None ? NULL : kwargs);
    disarm();
    return result;
}

/* Calls counted since the last arm, whether the failure was injected, and
 * the size of the request that failed (count times size for calloc). */
EXPORT long
failalloc_calls(void)
{
    return native_calls + python_calls;
}

EXPORT int
failalloc_injected(void)
{
    return native_injected || python_injected;
}

EXPORT size_t
failalloc_failed_size(void)
{
    return native_injected ? native_failed_size : python_failed_size;
}
