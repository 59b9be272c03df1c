#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

// A small property-list value: text, boolean, number, array or dictionary. The aggregate-device
// description is one, so that what a build asked for can be read back exactly.
namespace cv::plist {

struct Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value, std::less<>>;

struct Value {
    std::variant<std::string, bool, double, Array, Dictionary> v;

    Value(std::string s) : v(std::move(s)) {}
    Value(const char* s) : v(std::string(s)) {}
    Value(bool b) : v(b) {}
    Value(double d) : v(d) {}
    Value(Array a) : v(std::move(a)) {}
    Value(Dictionary d) : v(std::move(d)) {}

    const std::string* text() const { return std::get_if<std::string>(&v); }
    const bool* boolean() const { return std::get_if<bool>(&v); }
    const double* number() const { return std::get_if<double>(&v); }
    const Array* array() const { return std::get_if<Array>(&v); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&v); }

    bool operator==(const Value&) const = default;
};

}  // namespace cv::plist
