// bench_peer: the same .NET calls as brivex.diagram.Act, Diagram.add_shape and
// Diagram.remove_hidden_information, bound the way a pybind11 project would bind them: classes
// owning a handle, properties from lambdas, add_shape with its three overloads in the product's
// order, keyword names, None accepted for a str.
//
// The delegates are taken by name from the wrapper library the product already loaded and started
// (import brivex.diagram first), then bound with bench_peer.bind(<wrapper library path>).
#include <dlfcn.h>

// The records' callback namespace is renamed here: <cxxabi.h>, which pybind11 includes, takes
// the name for an alias. Only the records are used.
#define abi brivex_records_abi
#include "runtime/abi/records.h"
#undef abi

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

namespace py = pybind11;

namespace {

constexpr char kAssembly[] = "WrpInterop.Brivex.Diagram";
constexpr char kExchange[] = "Brivex.Morvik.Interop.ExchangeHost";
constexpr char kActType[] = "WrpNs_Brivex.WrpNs_Diagram.WrpCs_Act_2D372A74";
constexpr char kDiagramType[] = "WrpNs_Brivex.WrpNs_Diagram.WrpCs_Diagram_E655054E";

using CreateDelegateFn = int (*)(const char*, const char*, const char*, void**);

struct Delegates {
    void (*free_instance)(void*) = nullptr;
    void* (*act_ctor)() = nullptr;
    int (*get_id)(void*) = nullptr;
    void (*set_id)(void*, int) = nullptr;
    PyObject* (*get_name)(void*) = nullptr;
    void (*set_name)(void*, PyStringArg const*) = nullptr;
    void* (*diagram_ctor)() = nullptr;
    long long (*add_shape_0)(void*, void*, PyStringArg const*, int) = nullptr;
    long long (*add_shape_1)(void*, double, double, PyStringArg const*, int) = nullptr;
    long long (*add_shape_2)(void*, double, double, double, double, PyStringArg const*, int) = nullptr;
    void (*remove_hidden_information)(void*, int) = nullptr;
};

Delegates g;

// A .NET error is reported by the product's exception callback as a pending Python error.
inline void check() {
    if (PyErr_Occurred() != nullptr) throw py::error_already_set();
}

PyStringArg string_arg(const std::optional<py::str>& value) {
    if (!value) return PyStringArg{-1, 0, nullptr};
    PyObject* s = value->ptr();
    return PyStringArg{static_cast<int32_t>(PyUnicode_GET_LENGTH(s)), static_cast<int32_t>(PyUnicode_KIND(s)),
                       PyUnicode_DATA(s)};
}

// One owned handle, released when the Python object goes. The release may run while an exception
// is pending (on 3.8 and 3.9 a generator's frame is cleared with its StopIteration set), whatever
// pybind11 does around a destructor: it runs with that exception held aside, which is then pending
// again, and only what the release itself raises is reported.
struct Owned {
    void* handle = nullptr;
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (handle == nullptr) return;
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        const bool held = PyErr_Occurred() != nullptr;
        if (held) PyErr_Fetch(&type, &value, &traceback);
        g.free_instance(handle);
        if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(nullptr);
        if (held) PyErr_Restore(type, value, traceback);
    }
};

struct Act : Owned {
    Act() {
        void* h = g.act_ctor();
        handle = h;  // owned from here: released by ~Owned even when the check throws
        check();
    }
};

struct Diagram : Owned {
    Diagram() {
        handle = g.diagram_ctor();
        check();
    }
};

// Only a parameter type of the first add_shape overload: never made here.
struct Shape : Owned {};

template <typename F>
void take(CreateDelegateFn create, const char* type, const char* method, F& out) {
    void* fn = nullptr;
    int code = create(kAssembly, type, method, &fn);
    if (code != 0 || fn == nullptr)
        throw std::runtime_error(std::string("no delegate ") + type + "." + method + " (code " +
                                 std::to_string(code) + ")");
    out = reinterpret_cast<F>(fn);
}

void bind(const std::string& path) {
    void* library = dlopen(path.c_str(), RTLD_NOLOAD | RTLD_NOW);
    if (library == nullptr) throw std::runtime_error("the wrapper library is not loaded: " + path);
    auto create = reinterpret_cast<CreateDelegateFn>(dlsym(library, "coreclr_wrap_create_delegate"));
    dlclose(library);
    if (create == nullptr) throw std::runtime_error("coreclr_wrap_create_delegate not found");
    Delegates d;
    take(create, kExchange, "FreeInstance", d.free_instance);
    take(create, kActType, "ctor_000_Act", d.act_ctor);
    take(create, kActType, "get_ID", d.get_id);
    take(create, kActType, "set_ID", d.set_id);
    take(create, kActType, "get_Name", d.get_name);
    take(create, kActType, "set_Name", d.set_name);
    take(create, kDiagramType, "ctor_000_Diagram", d.diagram_ctor);
    take(create, kDiagramType, "call_000_AddShape", d.add_shape_0);
    take(create, kDiagramType, "call_001_AddShape", d.add_shape_1);
    take(create, kDiagramType, "call_002_AddShape", d.add_shape_2);
    take(create, kDiagramType, "call_000_RemoveHiddenInformation", d.remove_hidden_information);
    g = d;
}

}  // namespace

PYBIND11_MODULE(bench_peer, m) {
    m.def("bind", &bind, py::arg("wrapper_path"));

    py::class_<Shape>(m, "Shape");

    py::class_<Act>(m, "Act")
        .def(py::init<>())
        .def_property(
            "id",
            [](const Act& self) {
                int r = g.get_id(self.handle);
                check();
                return r;
            },
            [](Act& self, int value) {
                g.set_id(self.handle, value);
                check();
            })
        .def_property(
            "name",
            [](const Act& self) -> py::object {
                PyObject* r = g.get_name(self.handle);
                if (PyErr_Occurred() != nullptr) {
                    Py_XDECREF(r);
                    throw py::error_already_set();
                }
                if (r == nullptr) return py::none();
                return py::reinterpret_steal<py::object>(r);
            },
            [](Act& self, std::optional<py::str> value) {
                PyStringArg arg = string_arg(value);
                g.set_name(self.handle, &arg);
                check();
            });

    py::class_<Diagram>(m, "Diagram")
        .def(py::init<>())
        .def(
            "add_shape",
            [](Diagram& self, Shape* new_shape, std::optional<py::str> master_name, int page_number) {
                PyStringArg master = string_arg(master_name);
                long long r = g.add_shape_0(self.handle, new_shape ? new_shape->handle : nullptr, &master, page_number);
                check();
                return r;
            },
            py::arg("new_shape"), py::arg("master_name"), py::arg("page_number"))
        .def(
            "add_shape",
            [](Diagram& self, double pin_x, double pin_y, std::optional<py::str> master_name, int page_number) {
                PyStringArg master = string_arg(master_name);
                long long r = g.add_shape_1(self.handle, pin_x, pin_y, &master, page_number);
                check();
                return r;
            },
            py::arg("pin_x"), py::arg("pin_y"), py::arg("master_name"), py::arg("page_number"))
        .def(
            "add_shape",
            [](Diagram& self, double pin_x, double pin_y, double width, double height,
               std::optional<py::str> master_name, int page_number) {
                PyStringArg master = string_arg(master_name);
                long long r = g.add_shape_2(self.handle, pin_x, pin_y, width, height, &master, page_number);
                check();
                return r;
            },
            py::arg("pin_x"), py::arg("pin_y"), py::arg("width"), py::arg("height"), py::arg("master_name"),
            py::arg("page_number"))
        .def(
            "remove_hidden_information",
            [](Diagram& self, int item) {
                g.remove_hidden_information(self.handle, item);
                check();
            },
            py::arg("item"));
}
