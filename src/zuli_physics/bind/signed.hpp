// Functions and methods of the nanobind modules that inspect.signature can
// read.
//
// nanobind's function objects carry their signature only as the text that
// stubs and help() show; inspect finds none on them. Each public function is
// therefore published as a small forwarding callable that holds the nanobind
// function and an inspect.Signature made from that same text: calls go
// straight through by vectorcall (a method stays a method descriptor, so
// `m.capsule(...)` makes no bound method), and __signature__, __doc__,
// __name__, __qualname__, __module__ and __wrapped__ answer introspection.
#pragma once

#include <nanobind/nanobind.h>

namespace zuli::bind {

namespace nb = nanobind;

enum class Binding { Function, Method, Static };

// The callable that forwards to `target` (a nanobind function taken from
// `owner`'s attribute `name`) and replaces it there. The signature is parsed
// from the nb::sig text of the target's first overload.
void publish_signed(nb::handle owner, const char* name, Binding binding);

}  // namespace zuli::bind
