/*
 * Converts C++ settings records into the dynamic Value tree that templates read, choosing each
 * conversion at compile time. OSTREL_TEMPLATE_FIELDS generates two free functions for a record:
 * one returns its schema, the other runs ToValue on the listed members and pairs the results with
 * that schema. ToValue calls back into ToTemplateValue for a nested record, so the two recurse
 * through containers. Names and values come from the same macro argument list, which keeps a
 * field's index in the schema equal to its index in the record.
 */
#pragma once
// Declarative exposure of C++ settings records to the template engine.
//
//   struct JvmSettings { std::string HeapSize; std::optional<TLSConfig> TLS; };
//   OSTREL_TEMPLATE_FIELDS(JvmSettings, HeapSize, TLS)
//
// placed in the record's namespace, defines ToTemplateValue(const JvmSettings&)
// and TemplateSchemaOf(const JvmSettings*), found by argument-dependent lookup.
// Field types may be bool, integers, floating point numbers, strings,
// std::optional (absent = an absent record, which tests false and fails on a
// field read), std::vector, std::map with string keys, std::variant (monostate
// = nil), tmpl::Value and other records declared with this macro.

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/template/value.h"

namespace ostrel::tmpl {

template <class T>
Value ToValue(const T& v);

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};

// True when a TemplateSchemaOf overload accepts a const T*. The pointer just selects the overload,
// so a schema can be had without a T object, as an empty optional requires.
template <class T>
concept HasSchema = requires(const T* p) {
  { TemplateSchemaOf(p) } -> std::convertible_to<const RecordSchema&>;
};
}  // namespace detail

template <class T>
Value ToValue(const T& v) {
  // Branch order matters: bool is also an integral type, so it must be tested before the integer
  // branch or it would reach templates as a number.
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return Value(static_cast<long long>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Value(std::string_view(v));
  } else if constexpr (std::is_same_v<T, std::monostate>) {
    return Value::Nil();
  } else if constexpr (detail::IsOptional<T>::value) {
    using E = typename T::value_type;
    if (v) return ToValue(*v);
    if constexpr (detail::HasSchema<E>) {
      // The schema travels with the nil, so a later field read can tell an unknown field from a
      // known field of an absent record.
      return Value::Nil(&TemplateSchemaOf(static_cast<const E*>(nullptr)));
    } else {
      return Value::Nil();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    List l;
    l.reserve(v.size());
    for (const auto& e : v) l.push_back(ToValue(e));
    return Value(std::move(l));
  } else if constexpr (detail::IsMap<T>::value) {
    Map m;
    for (const auto& [k, e] : v) m.emplace(std::string(k), ToValue(e));
    return Value(std::move(m));
  } else if constexpr (detail::IsVariant<T>::value) {
    return std::visit([](const auto& alt) { return ToValue(alt); }, v);
  } else {
    return ToTemplateValue(v);  // a record declared with OSTREL_TEMPLATE_FIELDS
  }
}

}  // namespace ostrel::tmpl

// One application of m per argument (up to 256 arguments).
#define OSTREL_TMPL_PARENS ()
// Four nested levels of four give 4 * 4 * 4 * 4 = 256 innermost expansions, and each rescan lets
// the deferred helper below advance.
#define OSTREL_TMPL_EXPAND(...) OSTREL_TMPL_EXPAND4(OSTREL_TMPL_EXPAND4(OSTREL_TMPL_EXPAND4(OSTREL_TMPL_EXPAND4(__VA_ARGS__))))
#define OSTREL_TMPL_EXPAND4(...) OSTREL_TMPL_EXPAND3(OSTREL_TMPL_EXPAND3(OSTREL_TMPL_EXPAND3(OSTREL_TMPL_EXPAND3(__VA_ARGS__))))
#define OSTREL_TMPL_EXPAND3(...) OSTREL_TMPL_EXPAND2(OSTREL_TMPL_EXPAND2(OSTREL_TMPL_EXPAND2(OSTREL_TMPL_EXPAND2(__VA_ARGS__))))
#define OSTREL_TMPL_EXPAND2(...) OSTREL_TMPL_EXPAND1(OSTREL_TMPL_EXPAND1(OSTREL_TMPL_EXPAND1(OSTREL_TMPL_EXPAND1(__VA_ARGS__))))
#define OSTREL_TMPL_EXPAND1(...) __VA_ARGS__
#define OSTREL_TMPL_FOR_EACH(m, ...) __VA_OPT__(OSTREL_TMPL_EXPAND(OSTREL_TMPL_FOR_EACH_HELPER(m, __VA_ARGS__)))
// OSTREL_TMPL_PARENS keeps the parentheses away from OSTREL_TMPL_FOR_EACH_AGAIN during this scan,
// so the call forms on a later rescan. A direct call to the helper would stay unexpanded, because
// a macro does not expand inside itself.
#define OSTREL_TMPL_FOR_EACH_HELPER(m, a1, ...) m(a1) __VA_OPT__(OSTREL_TMPL_FOR_EACH_AGAIN OSTREL_TMPL_PARENS(m, __VA_ARGS__))
#define OSTREL_TMPL_FOR_EACH_AGAIN() OSTREL_TMPL_FOR_EACH_HELPER

#define OSTREL_TMPL_FIELD_VALUE(f) ostrel_tmpl_fields.push_back(::ostrel::tmpl::ToValue(ostrel_tmpl_v.f));

// The schema is a function-local static, so it is built on first use and keeps one address, which
// records point to. #__VA_ARGS__ hands over the names as one string, such as "HeapSize, TLS", in
// the order the values are pushed.
#define OSTREL_TEMPLATE_FIELDS(Type, ...)                                                                   \
  [[maybe_unused]] inline const ::ostrel::tmpl::RecordSchema& TemplateSchemaOf(const Type*) {               \
    static const ::ostrel::tmpl::RecordSchema schema = ::ostrel::tmpl::RecordSchema::FromList(#Type, #__VA_ARGS__); \
    return schema;                                                                                          \
  }                                                                                                         \
  [[maybe_unused]] inline ::ostrel::tmpl::Value ToTemplateValue([[maybe_unused]] const Type& ostrel_tmpl_v) {                \
    std::vector<::ostrel::tmpl::Value> ostrel_tmpl_fields;                                                  \
    OSTREL_TMPL_FOR_EACH(OSTREL_TMPL_FIELD_VALUE, __VA_ARGS__)                                              \
    return ::ostrel::tmpl::Value::MakeRecord(&TemplateSchemaOf(static_cast<const Type*>(nullptr)),          \
                                             std::move(ostrel_tmpl_fields));                                \
  }
