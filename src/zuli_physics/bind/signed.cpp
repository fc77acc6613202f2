/*
 * Replaces a nanobind function attribute with a small garbage-collected callable that forwards
 * each call by vectorcall to the original and answers introspection through read-only members.
 * publish_signed takes the first overload's signature text and doc, builds an inspect.Signature by
 * compiling that text as a Python def, fills a Signed object and sets it back on the owner. The
 * single heap type is created lazily on first use, and its descriptor slot binds only objects
 * marked as methods.
 */
#include "signed.hpp"

#include <nanobind/stl/string.h>
#include <structmember.h>

#include <string>

namespace zuli::bind {

namespace {

struct Signed {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Each object field holds one strong reference, owned by the object and dropped by clear.
    PyObject* target;
    PyObject* signature;
    PyObject* doc;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    // Whether bind_to turns an instance lookup into a bound method.
    bool method;
};

// The arguments, nargsf (with any offset flag) and kwnames pass through unchanged, so the target
// sees exactly the caller's call.
PyObject* forward(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(reinterpret_cast<Signed*>(self)->target, args, nargsf, kwnames);
}

// As a class attribute, a method binds to the instance (the interpreter's
// method-call path skips this: the type is a method descriptor); a static
// method or a module function stays itself.
PyObject* bind_to(PyObject* self, PyObject* obj, PyObject*) {
    // A lookup on the class itself gives obj null or None, and the callable comes back as it is.
    if (!reinterpret_cast<Signed*>(self)->method || obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    Signed* s = reinterpret_cast<Signed*>(self);
    // An instance of a heap type holds a reference to its type (dealloc drops it), so the
    // collector must see that edge.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->target);
    Py_VISIT(s->signature);
    Py_VISIT(s->doc);
    Py_VISIT(s->name);
    Py_VISIT(s->qualname);
    Py_VISIT(s->module);
    return 0;
}

int clear(PyObject* self) {
    Signed* s = reinterpret_cast<Signed*>(self);
    Py_CLEAR(s->target);
    Py_CLEAR(s->signature);
    Py_CLEAR(s->doc);
    Py_CLEAR(s->name);
    Py_CLEAR(s->qualname);
    Py_CLEAR(s->module);
    return 0;
}

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracked first, so a collection cannot traverse the object while clear is emptying its
    // fields.
    PyObject_GC_UnTrack(self);
    clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* repr(PyObject* self) {
    Signed* s = reinterpret_cast<Signed*>(self);
    return PyUnicode_FromFormat("<function %U.%U>", s->module, s->qualname);
}

// __vectorcalloffset__ tells the interpreter where the vectorcall pointer sits; an Py_T_OBJECT_EX
// member raises AttributeError while its field is null.
PyMemberDef members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Signed, vectorcall), Py_READONLY, nullptr},
    {"__signature__", Py_T_OBJECT_EX, offsetof(Signed, signature), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(Signed, doc), Py_READONLY, nullptr},
    {"__name__", Py_T_OBJECT_EX, offsetof(Signed, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(Signed, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(Signed, module), Py_READONLY, nullptr},
    {"__wrapped__", Py_T_OBJECT_EX, offsetof(Signed, target), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Calls made through tp_call reach forward as well, because PyVectorcall_Call reads the stored
// vectorcall pointer.
PyType_Slot slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(bind_to)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_members, members},
    {0, nullptr},
};

// One type per module that publishes (modules are not torn down); the
// method-descriptor flag is what lets the interpreter call a method without
// binding it first.
PyType_Spec spec = {
    "zuli_physics.function",
    sizeof(Signed),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

PyTypeObject* signed_type() {
    // The function-local static builds the type on the first call.
    static PyTypeObject* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!type) throw nb::python_error();
    return type;
}

// The inspect.Signature of a nb::sig text "def name(params) -> result",
// annotations kept as strings (they name types the caller need not import).
nb::object signature_of(const std::string& text) {
    nb::dict scope;
    // For "def f(x: Vec3) -> float" the source is the future import, then "def f(x: Vec3) ->
    // float: pass", so Vec3 need not exist in the empty scope.
    const std::string source = "from __future__ import annotations\n" + text + ": pass\n";
    nb::object code = nb::steal(Py_CompileString(source.c_str(), "<signature>", Py_file_input));
    if (!code.is_valid()) throw nb::python_error();
    nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), scope.ptr(), scope.ptr()));
    if (!done.is_valid()) throw nb::python_error();
    // The name runs from after "def " to the first '(': for "def f(x)" start is 4 and the name is
    // "f".
    const std::size_t start = text.find("def ") + 4;
    nb::object function = scope[nb::str(text.substr(start, text.find('(') - start).c_str())];
    return nb::module_::import_("inspect").attr("signature")(function);
}

}  // namespace

void publish_signed(nb::handle owner, const char* name, Binding binding) {
    nb::object target = nb::getattr(owner, name);
    // __nb_signature__ holds one entry per overload, each starting with its text and doc; only the
    // first is used.
    nb::object overloads = target.attr("__nb_signature__");
    const std::string text = nb::cast<std::string>(overloads[0][0]);
    nb::object doc = overloads[0][1];
    const bool is_module = PyModule_Check(owner.ptr());
    nb::object module = is_module ? owner.attr("__name__") : owner.attr("__module__");
    // On a class, e.g. owner qualname "Body" and name "capsule", this gives "Body.capsule".
    nb::object qualname = is_module ? nb::str(name) : nb::str("{}.{}").format(owner.attr("__qualname__"), name);

    PyTypeObject* type = signed_type();
    Signed* s = PyObject_GC_New(Signed, type);
    if (!s) throw nb::python_error();
    s->vectorcall = forward;
    // Each release hands its reference over to the new object.
    s->target = target.release().ptr();
    s->signature = signature_of(text).release().ptr();
    s->doc = doc.release().ptr();
    s->name = nb::str(name).release().ptr();
    s->qualname = qualname.release().ptr();
    s->module = module.release().ptr();
    s->method = binding == Binding::Method;
    // Tracking starts only once every field is set, so traverse never reads an unset pointer.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(s));
    // The object's one reference is stolen here; setting the attribute takes its own.
    nb::object callable = nb::steal(reinterpret_cast<PyObject*>(s));
    if (PyObject_SetAttrString(owner.ptr(), name, callable.ptr()) < 0) throw nb::python_error();
}

}  // namespace zuli::bind
