// Data the zip tests compress: text shaped like table pages, and bytes that do not compress.
#pragma once

#include <QByteArray>
#include <QRandomGenerator>

namespace zeltor::zip::test_data {

// Text that compresses as business data does, with repeats reaching across chunk cuts.
inline QByteArray records(qsizetype size)
{
    QByteArray out;
    for (int i = 0; out.size() < size; ++i)
        out += QByteArray("zákazník;") + QByteArray::number(i % 977) + ";Praha;" +
               QByteArray::number(i * 37 % 10007) + "\n";
    out.truncate(size);
    return out;
}

inline QByteArray noise(qsizetype size)
{
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator rng(7);
    rng.fillRange(reinterpret_cast<quint32*>(out.data()), size / 4);
    return out;
}

} // namespace zeltor::zip::test_data
