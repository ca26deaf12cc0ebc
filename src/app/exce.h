// The launcher's own failure: a fixed or composed message, owned.
#pragma once

#include <exception>
#include <string>

class exce : public std::exception {
public:
    explicit exce(const char* text) : text(text) {}
    explicit exce(const std::string& text) : text(text) {}
    const char* what() const noexcept override { return text.c_str(); }

private:
    std::string text;
};
