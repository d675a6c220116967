// run_pagerank's parameters, in one table.
//
// The binder (binder.cpp) binds, defaults and converts the arguments from
// it; run_pagerank's code object takes its parameter names from it, and
// __defaults__ and __annotations__ are made from it (signature.cpp).  The
// stub python/varkel/pagerank.pyi states the same parameters for type
// checkers, and the traceback entries of run_pagerank point at its lines,
// so the stub lists them in this order, one parameter per line
// (tests/pagerank/test_parameters.py holds the two against each other).
//
// Plain C++: nothing here needs the Python headers.
#ifndef VARKEL_PAGERANK_PARAMETERS_H
#define VARKEL_PAGERANK_PARAMETERS_H

namespace varkel {

// The file that traceback entries and run_pagerank.__code__ name: the stub
// installed beside the compiled module.  Relative to a sys.path entry (the
// site-packages directory, or build/python in the build tree), which is
// where linecache looks for a relative file name.
constexpr const char stub_file[] = "varkel/pagerank.pyi";
// The stub's module docstring, the line shown by the traceback entry of a
// failed initialisation.
constexpr int stub_docstring_line = 1;
// `def run_pagerank(`: __code__.co_firstlineno, and the line shown for the
// errors of binding (argument counts, unknown or repeated keywords).
constexpr int stub_definition_line = 9;

// What a parameter takes when the call leaves it out.
enum class DefaultKind {
    required,  // no default: the call must pass it
    none,      // None
    real,      // a float of the value `real`
    integer,   // an int of the value `integer`
};

struct Default {
    DefaultKind kind;
    double real;
    long integer;
};

constexpr Default
no_default()
{
    return {DefaultKind::required, 0.0, 0};
}

constexpr Default
default_none()
{
    return {DefaultKind::none, 0.0, 0};
}

constexpr Default
default_real(double value)
{
    return {DefaultKind::real, value, 0};
}

constexpr Default
default_integer(long value)
{
    return {DefaultKind::integer, 0.0, value};
}

// What the binder does with a bound value.  The conversions run first, in
// parameter order, and a failed one gets a traceback entry at the
// parameter's stub line; the type tests run after all conversions, in
// parameter order, and report without an entry.
enum class Converter {
    graph,        // type test: a DiGraph, or an instance of a subclass
    weight_dict,  // type test: None or an exact dict (a subclass gets a note)
    to_double,    // conversion to a C double, as float() converts
    to_int,       // conversion to an exact int: int() of a number
};

constexpr bool
is_conversion(Converter converter)
{
    return converter == Converter::to_double || converter == Converter::to_int;
}

struct Parameter {
    const char *name;
    Default default_value;
    const char *annotation;  // the string stored in __annotations__
    int stub_line;           // the parameter's line in the stub
    Converter converter;
};

constexpr const char weight_dict_annotation[] = "None | dict[str, float]";

// Every parameter is positional-or-keyword: __defaults__ holds the
// defaults of the trailing parameters and __kwdefaults__ stays None.
constexpr Parameter run_pagerank_parameters[] = {
    {"graph", no_default(), "DiGraph", 10, Converter::graph},
    {"init_score", default_none(), weight_dict_annotation, 11, Converter::weight_dict},
    {"personalization", default_none(), weight_dict_annotation, 12, Converter::weight_dict},
    {"dangling_weight", default_none(), weight_dict_annotation, 13, Converter::weight_dict},
    {"alpha", default_real(0.85), "float", 14, Converter::to_double},
    {"max_iter", default_integer(100), "int", 15, Converter::to_int},
    {"tol", default_real(1e-06), "float", 16, Converter::to_double},
};

constexpr int num_params = static_cast<int>(sizeof(run_pagerank_parameters) /
                                            sizeof(run_pagerank_parameters[0]));

// The leading parameters without a default.
constexpr int
count_required()
{
    int count = 0;
    while (count < num_params &&
           run_pagerank_parameters[count].default_value.kind == DefaultKind::required) {
        count++;
    }
    return count;
}

constexpr int num_required = count_required();

// Positions of the bound values that run_pagerank_body takes.
enum Slot {
    slot_graph,
    slot_init_score,
    slot_personalization,
    slot_dangling_weight,
    slot_alpha,
    slot_max_iter,
    slot_tol,
};

namespace parameters_check {

constexpr bool
same_text(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

constexpr bool
defaults_are_trailing()
{
    for (int i = num_required; i < num_params; i++) {
        if (run_pagerank_parameters[i].default_value.kind == DefaultKind::required) {
            return false;
        }
    }
    return true;
}

constexpr bool
one_stub_line_each()
{
    for (int i = 0; i < num_params; i++) {
        if (run_pagerank_parameters[i].stub_line != stub_definition_line + 1 + i) {
            return false;
        }
    }
    return true;
}

constexpr bool
slot_is(Slot slot, const char *name, Converter converter)
{
    return same_text(run_pagerank_parameters[slot].name, name) &&
           run_pagerank_parameters[slot].converter == converter;
}

}  // namespace parameters_check

static_assert(num_params == 7, "run_pagerank has seven parameters");
static_assert(parameters_check::defaults_are_trailing(),
              "a parameter without a default follows one with a default");
static_assert(parameters_check::one_stub_line_each(),
              "the stub lists the parameters one a line right after `def run_pagerank(`");
static_assert(parameters_check::slot_is(slot_graph, "graph", Converter::graph) &&
                  parameters_check::slot_is(slot_init_score, "init_score",
                                            Converter::weight_dict) &&
                  parameters_check::slot_is(slot_personalization, "personalization",
                                            Converter::weight_dict) &&
                  parameters_check::slot_is(slot_dangling_weight, "dangling_weight",
                                            Converter::weight_dict) &&
                  parameters_check::slot_is(slot_alpha, "alpha", Converter::to_double) &&
                  parameters_check::slot_is(slot_max_iter, "max_iter", Converter::to_int) &&
                  parameters_check::slot_is(slot_tol, "tol", Converter::to_double),
              "the slots run_pagerank_body reads name the parameters it takes");

}  // namespace varkel

#endif  // VARKEL_PAGERANK_PARAMETERS_H
