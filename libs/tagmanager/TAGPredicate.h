// The predicates a rule's conditions call: each compares "arg0" with "arg1"
// and answers a boolean value. Predicates never fail: every bad input, a
// parameter whose macro failed included, answers false.
//
//   TAGPredicate                 a failed or missing parameter is false
//     TAGStringPredicate         both as strings: TAGContains ("_cn"), TAGEndsWith ("_ew"),
//                                TAGEquals ("_eq"), TAGRegex ("_re"), TAGStartsWith ("_sw")
//     TAGNumberPredicate         both as numbers: TAGGreaterEquals ("_ge"), TAGGreaterThan ("_gt"),
//                                TAGLessEquals ("_le"), TAGLessThan ("_lt")
//
// A predicate of one's own derives from a step and answers for values that
// have passed it:
//
//   class Shorter : public TAGStringPredicate {
//   public:
//       Shorter() : TAGStringPredicate("_shorter") {}
//       bool evaluateWithArg0(const std::string& a, const std::string& b, const TAGFunctionParameters&) override {
//           return a.size() < b.size();
//       }
//   };
//   runtime->addPredicate(platform::make<Shorter>());
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tagmanager/TAGFunctionCallImplementation.h"

class TAGPredicate : public TAGFunctionCallImplementation {
public:
    static const char* arg0Key() { return "arg0"; }
    static const char* arg1Key() { return "arg1"; }

    // A new one of the nine built-in ids; null for any other.
    static TAGPredicate* predicateWithFunctionId(const std::string& functionId);
    // Every built-in predicate, one of each.
    static std::vector<platform::Ref<TAGPredicate>> allPredicates();

    bool isCacheable() const override { return true; }
    // A boolean value: false when any parameter is the failed macro's
    // default value or an argument is missing, else evaluateNoDefaultValues.
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;
    // Both arguments present and neither the default value.
    virtual bool evaluateNoDefaultValues(const TAGPValuePtr& arg0, const TAGPValuePtr& arg1,
                                         const TAGFunctionParameters& parameters) = 0;

protected:
    explicit TAGPredicate(const std::string& functionId)
        : TAGFunctionCallImplementation(functionId, {arg0Key(), arg1Key()}) {}
};

// Compares both arguments as strings (TAGTypes::valueToString); false when
// either does not convert.
class TAGStringPredicate : public TAGPredicate {
public:
    bool evaluateNoDefaultValues(const TAGPValuePtr& arg0, const TAGPValuePtr& arg1,
                                 const TAGFunctionParameters& parameters) override;
    virtual bool evaluateWithArg0(const std::string& arg0, const std::string& arg1,
                                  const TAGFunctionParameters& parameters) = 0;

protected:
    using TAGPredicate::TAGPredicate;
};

// Compares both arguments as numbers (TAGTypes::valueToNumber: "12", " 12"
// and "1e3" parse); false when either does not convert.
class TAGNumberPredicate : public TAGPredicate {
public:
    bool evaluateNoDefaultValues(const TAGPValuePtr& arg0, const TAGPValuePtr& arg1,
                                 const TAGFunctionParameters& parameters) override;
    // Neither is TAGTypes::defaultNumber().
    virtual bool evaluateWithArg0(TAGNumber* arg0, TAGNumber* arg1, const TAGFunctionParameters& parameters) = 0;

    // -1, 0 or 1 as a is below, equal to or above b: two integers exactly,
    // otherwise as doubles; none when either is not a number (NaN).
    static std::optional<int> compare(TAGNumber* a, TAGNumber* b);

protected:
    using TAGPredicate::TAGPredicate;
};

// "_cn": arg1 is empty or occurs in arg0.
class TAGContains : public TAGStringPredicate {
public:
    static const char* functionId() { return "_cn"; }
    TAGContains() : TAGStringPredicate(functionId()) {}
    bool evaluateWithArg0(const std::string& arg0, const std::string& arg1, const TAGFunctionParameters&) override;
};

// "_ew": arg1 is empty or ends arg0.
class TAGEndsWith : public TAGStringPredicate {
public:
    static const char* functionId() { return "_ew"; }
    TAGEndsWith() : TAGStringPredicate(functionId()) {}
    bool evaluateWithArg0(const std::string& arg0, const std::string& arg1, const TAGFunctionParameters&) override;
};

// "_eq": the same string, case and all.
class TAGEquals : public TAGStringPredicate {
public:
    static const char* functionId() { return "_eq"; }
    TAGEquals() : TAGStringPredicate(functionId()) {}
    bool evaluateWithArg0(const std::string& arg0, const std::string& arg1, const TAGFunctionParameters&) override;
};

// "_re": the pattern arg1 is empty, or compiles and matches somewhere in
// arg0; case-insensitive when "ignore_case" is true.
class TAGRegex : public TAGStringPredicate {
public:
    static const char* functionId() { return "_re"; }
    static const char* ignoreCaseKey() { return "ignore_case"; }
    TAGRegex() : TAGStringPredicate(functionId()) {}
    bool evaluateWithArg0(const std::string& arg0, const std::string& arg1,
                          const TAGFunctionParameters& parameters) override;
};

// "_sw": arg1 is empty or starts arg0.
class TAGStartsWith : public TAGStringPredicate {
public:
    static const char* functionId() { return "_sw"; }
    TAGStartsWith() : TAGStringPredicate(functionId()) {}
    bool evaluateWithArg0(const std::string& arg0, const std::string& arg1, const TAGFunctionParameters&) override;
};

// "_ge": arg0 >= arg1.
class TAGGreaterEquals : public TAGNumberPredicate {
public:
    static const char* functionId() { return "_ge"; }
    TAGGreaterEquals() : TAGNumberPredicate(functionId()) {}
    bool evaluateWithArg0(TAGNumber* arg0, TAGNumber* arg1, const TAGFunctionParameters&) override;
};

// "_gt": arg0 > arg1.
class TAGGreaterThan : public TAGNumberPredicate {
public:
    static const char* functionId() { return "_gt"; }
    TAGGreaterThan() : TAGNumberPredicate(functionId()) {}
    bool evaluateWithArg0(TAGNumber* arg0, TAGNumber* arg1, const TAGFunctionParameters&) override;
};

// "_le": arg0 <= arg1.
class TAGLessEquals : public TAGNumberPredicate {
public:
    static const char* functionId() { return "_le"; }
    TAGLessEquals() : TAGNumberPredicate(functionId()) {}
    bool evaluateWithArg0(TAGNumber* arg0, TAGNumber* arg1, const TAGFunctionParameters&) override;
};

// "_lt": arg0 < arg1.
class TAGLessThan : public TAGNumberPredicate {
public:
    static const char* functionId() { return "_lt"; }
    TAGLessThan() : TAGNumberPredicate(functionId()) {}
    bool evaluateWithArg0(TAGNumber* arg0, TAGNumber* arg1, const TAGFunctionParameters&) override;
};
