// Items held while .NET walks what it was handed, and the rule that Python code .NET runs in the
// middle of a walk counts as inside it (see held_items.cpp).
#pragma once
#include "runtime/abi/records.h"
#include "runtime/compat.h"

#include <atomic>
#include <cstdint>
#include <type_traits>

// Items held, for all OS threads together, so that a call after which nothing is held pays
// one test. Changed only under the main interpreter's lock (which a legacy sub-interpreter
// shares), by a relaxed load and store rather than a read-modify-write (the same instructions as
// a plain word); read also without that lock, by callbacks under an interpreter with a lock of its
// own, which then hold nothing whatever they read, and by the tests.
extern std::atomic<Py_ssize_t> pyhost_items_held __attribute__((visibility("hidden")));
inline bool pyhost_anything_held() noexcept {
    return pyhost_items_held.load(std::memory_order_relaxed) != 0;
}

namespace pyhost_held {
struct Record;
// What the calling OS thread keeps of the walks on its own stack. Plain thread-local data (no
// constructor, no destructor, in the static block), so that the guards below cost an add; the
// OS thread's end is seen by a destructor of its own (held_records.cpp).
struct ThisThread {
    int inside_walks;           // guards open on this OS thread, those of suspended stacks too
    bool release_deferred;      // the pending release is asked for again once no guard is open
    bool runs_pending_release;  // this OS thread runs the main interpreter's pending calls
    bool end_watched;           // its end hands its records over (armed again by a hold after it)
    bool end_seen;              // its end was seen: a call made after hands its records over as it ends
    bool stack_known;           // stack_floor was learnt (null: unknown)
    Record* record;             // its record of the main interpreter, made on its first hold
    Record* others;             // its records of other interpreters
    const char* stack_floor;    // lowest address nesting may reach
    // The tag an item callback told as it began, at the count of guards it opened, for its end to
    // note its walk by (a note of another walk's, where a switch of stacks came between, costs only
    // a look by the pending release, which lets go of nothing that is not of its own stack).
    const void* told_tag;
    int told_at;
    bool told_holds_nothing;    // the told walk held nothing as its callback began
    unsigned holds_made;        // holds made on this thread, told by a callback's end
    unsigned told_holds_made;   // holds_made as the told callback began
};
extern __thread ThisThread this_thread __attribute__((tls_model("initial-exec"), visibility("hidden")));
// A tag not yet told (no walk's: a frame is an object's address, a walk with no frame null).
inline const void* const kTagUntold = reinterpret_cast<const void*>(std::uintptr_t{1});
void begin_item_callback(const void* frame) noexcept;
void end_item_callback() noexcept;
void queue_deferred_release() noexcept;
}  // namespace pyhost_held

// Open while a callback that .NET may call in the middle of a walk runs: Python code that runs
// meanwhile (a reader's __index__, an __eq__ of a search, a finalizer) finds itself inside the
// walk, so that a pending release it gives a chance to run lets go only of walks that are over.
// It releases nothing itself (the item a reader reads may be held at the reader's own depth); a
// pending release that ran while a guard was open, and had to leave holds behind, is queued again
// as the last guard open on the thread closes.
class InsideWalk {
public:
    InsideWalk() noexcept { ++pyhost_held::this_thread.inside_walks; }
    ~InsideWalk() {
        pyhost_held::ThisThread& here = pyhost_held::this_thread;
        --here.inside_walks;
        if (here.release_deferred && here.inside_walks == 0) [[unlikely]]
            pyhost_held::queue_deferred_release();
    }
    InsideWalk(const InsideWalk&) = delete;
    InsideWalk& operator=(const InsideWalk&) = delete;
};

// The guard of an item callback, which hands out items and so starts a step of the walk: inside
// the walk as InsideWalk is, it first lets go of what is over at the depth of the callback's
// `frame` or below (of any walk where no other guard is open on the thread, else of its own walk),
// and on leaving makes sure that what is held now is released in the end.
class InsideItemCallback {
public:
    explicit InsideItemCallback(const void* frame) noexcept { pyhost_held::begin_item_callback(frame); }
    ~InsideItemCallback() { pyhost_held::end_item_callback(); }
    InsideItemCallback(const InsideItemCallback&) = delete;
    InsideItemCallback& operator=(const InsideItemCallback&) = delete;
};

// A callback of the tables registered with .NET, run inside an InsideWalk.
template <auto F>
struct InsideWalkCall;

template <typename R, typename... A, bool E, R (*F)(A...) noexcept(E)>
struct InsideWalkCall<F> {
    static R call(A... args) noexcept {
        InsideWalk inside;
        return F(args...);
    }
};

template <auto F>
constexpr auto inside_walk = &InsideWalkCall<F>::call;

// The same for a reader, but that an object of exactly the `Plain` type runs no Python code and
// is read directly.
template <auto F, PyTypeObject* Plain>
struct InsideWalkUnlessCall;

template <typename R, typename... A, bool E, R (*F)(PyObject*, A...) noexcept(E), PyTypeObject* Plain>
struct InsideWalkUnlessCall<F, Plain> {
    static R call(PyObject* obj, A... args) noexcept {
        if (Py_TYPE(obj) == Plain) [[likely]]
            return F(obj, args...);
        InsideWalk inside;
        return F(obj, args...);
    }
};

template <auto F, PyTypeObject* Plain>
constexpr auto inside_walk_unless = &InsideWalkUnlessCall<F, Plain>::call;

// Holds an item whose reference the caller hands over, made by a callback in `frame`, for as
// long as the walk that reads it may read the value made from it; a container (a list or tuple
// .NET walks) counts towards the depth of that walk's nesting. False (the reference dropped) with
// RecursionError when the container is nested too deeply, MemoryError when it could not be held,
// or RuntimeError where nothing may be held (an interpreter with a lock of its own, a later life
// of the interpreter).
bool PyHost_HoldForNet(PyObject* item, const void* frame, bool container) noexcept;
// Learns which thread runs the pending release of what is held and watches forks, once per
// process whatever import is retried. False with the error set.
bool PyHost_StartHeldItems() noexcept;
// Releases what the calling OS thread holds for callbacks that ran in frames below `frame`.
void PyHost_ReleaseItemsHeldBelow(const void* frame) noexcept;

// The argument record of a call into .NET that may hand it a Python list or sequence to walk.
// The callbacks of the call run in frames below the record's own, so when the call is over and
// the record goes out of scope, what the thread still holds for them is released.
struct PyHostCallArg : VariantArg {
    ~PyHostCallArg() {
        if (pyhost_anything_held()) [[unlikely]]
            PyHost_ReleaseItemsHeldBelow(this);
    }
};

// Runs `run(data)` under a Python frame of the module's own (a one-line function made at the start),
// for a call into .NET made where no Python frame is current: the frame is then the walk's own, told
// apart from every other walk on the thread. Where the frame could not be made, `run` does not run
// and the error is set.
void PyHost_RunInFrame(void (*run)(void*), void* data) noexcept;

template <class R, class F>
[[gnu::cold, gnu::noinline]] R PyHost_CallNetInFrame(F& call, const void* record) noexcept {
    struct Data {
        F* call;
        const void* record;
        R result;
    } data{&call, record, std::is_pointer_v<R> ? R{} : R(-1)};  // the error's answer until the call runs
    auto run = [](void* p) noexcept {
        auto* d = static_cast<Data*>(p);
        d->result = (*d->call)();
        // What the walk held is let go of under its own frame, as the argument record would.
        if (pyhost_anything_held()) PyHost_ReleaseItemsHeldBelow(d->record);
    };
    PyHost_RunInFrame(run, &data);
    return data.result;
}

// A call into .NET whose argument record `record` is a PyHostCallArg (or a record holding some):
// made as it stands where a Python frame is current, the common case, and under a frame of the
// module's own where none is (a stack a library started with a C callable, say), so that every walk
// has an identity of its own.
template <bool Walks, class F>
__attribute__((always_inline)) inline auto PyHost_CallNet(const void* record, bool may_walk, F&& call) noexcept
    -> decltype(call()) {
    if constexpr (Walks) {
        if (may_walk && !compat::python_frame_current()) [[unlikely]]
            return PyHost_CallNetInFrame<decltype(call())>(call, record);
    }
    return call();
}

// Whether a converted argument record hands .NET a Python value that it walks through the item
// callbacks: a list or tuple where the parameter takes any object (`any_object`, VariantKind), a
// Python object or sequence where it takes a .NET list or array (ClrArgKind). Other values cross
// whole, so the call needs no frame of its own.
inline bool PyHost_MayWalk(const VariantArg& arg, bool any_object) noexcept {
    return any_object ? arg.kind >= kVariantList : arg.kind >= kClrArgPyObject;
}
