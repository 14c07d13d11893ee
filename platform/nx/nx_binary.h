// Little-endian byte writer and bounds-checked reader for the platform's binary formats
// (dictionary, batch, engine messages). The reader never reads past its input: a short or
// malformed input throws EnxDatabaseError with the code the caller chose (corrupt dictionary,
// invalid batch, ...). Plain values; one object per thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <cstring>

namespace zeltor::nx {

class TnxByteWriter
{
public:
    explicit TnxByteWriter(QByteArray& out) : out_(out) {}

    void u8(quint8 v) { out_.append(char(v)); }
    void u16(quint16 v) { raw(&v, 2); }
    void u32(quint32 v) { raw(&v, 4); }
    void u64(quint64 v) { raw(&v, 8); }
    void i64(qint64 v) { raw(&v, 8); }
    void f64(double v) { raw(&v, 8); }
    void bytes(const char* data, qsizetype n) { out_.append(data, n); }
    // u32 byte count, then the UTF-8 bytes.
    void str(const QString& s);
    void blob(const QByteArray& b);
    qsizetype size() const { return out_.size(); }

private:
    void raw(const void* p, int n) { out_.append(static_cast<const char*>(p), n); }
    QByteArray& out_;
};

class TnxByteReader
{
public:
    // errorCode: what a malformed input raises.
    TnxByteReader(const char* data, qsizetype size, int errorCode)
        : p_(data), end_(data + size), errorCode_(errorCode)
    {}

    quint8 u8() { return take<quint8>(); }
    quint16 u16() { return take<quint16>(); }
    quint32 u32() { return take<quint32>(); }
    quint64 u64() { return take<quint64>(); }
    qint64 i64() { return take<qint64>(); }
    double f64() { return take<double>(); }
    // A u32-counted UTF-8 string of at most maxBytes bytes.
    QString str(quint32 maxBytes);
    // Skips n bytes and returns where they start.
    const char* skip(quint64 n);
    qsizetype remaining() const { return end_ - p_; }
    bool atEnd() const { return p_ == end_; }
    [[noreturn]] void fail(const QString& what) const;

private:
    template <typename T>
    T take()
    {
        T v;
        std::memcpy(&v, skip(sizeof(T)), sizeof(T));
        return v;
    }
    const char* p_;
    const char* end_;
    int errorCode_;
};

} // namespace zeltor::nx
