// The launcher's own failure: its message's code and what it names,
// composed once into the text the box shows.
#pragma once

#include "app/messages.h"

#include <exception>
#include <string>

class exce : public std::exception {
public:
    explicit exce(message code, std::string_view name = {}, std::string_view reason = {},
                  std::string_view detail = {})
        : text(message_text(code, name, reason, detail))
    {
    }
    // A text composed of more than one message (a failure and its advice).
    explicit exce(const std::string& text) : text(text) {}
    const char* what() const noexcept override { return text.c_str(); }

private:
    std::string text;
};
