// The program's own error type: a failure with a user-readable message (UTF-8 in what()).
// Thrown where an operation cannot go on and its caller (ultimately the application's error
// display) must see the text. Database errors have their own type in platform/nx.
#pragma once

#include <QString>
#include <stdexcept>

namespace zeltor {

class Error : public std::runtime_error
{
public:
    explicit Error(const QString& message)
        : std::runtime_error(message.toStdString()), message_(message)
    {}
    const QString& message() const { return message_; }

private:
    QString message_;
};

// The message of any failure for people: a zeltor::Error's own text, else what() (UTF-8).
inline QString errorMessage(const std::exception& e)
{
    if (const auto* error = dynamic_cast<const Error*>(&e))
        return error->message();
    return QString::fromUtf8(e.what());
}

// The silent abort: ends an operation on purpose. Callers that catch errors to report them let
// this one pass (or end quietly); nothing is shown for it.
class EAbort : public std::exception
{
public:
    const char* what() const noexcept override { return "Operation aborted"; }
};

} // namespace zeltor
