// Feeds arbitrary bytes to the batch reader, once without and once with a record shape taken
// from the first input byte: it must accept or refuse with EnxDatabaseError, and every value
// of an accepted batch must lie inside the input.
#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_errors.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    using zeltor::nx::TnxColumnClass;
    QList<TnxColumnClass> shapeClasses;
    for (int i = 0; i < (data[0] & 7); ++i)
        shapeClasses.append(TnxColumnClass((data[0] >> (3 + i % 2)) & 3));
    const QList<TnxColumnClass>& classes = shapeClasses;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    for (const QList<TnxColumnClass>* shape :
         {static_cast<const QList<TnxColumnClass>*>(nullptr), &classes}) {
        try {
            const zeltor::nx::TnxBatchReader reader(bytes, shape);
            std::vector<zeltor::nx::TnxBatchValue> values;
            for (quint32 r = 0; r < reader.Count(); ++r) {
                reader.Values(r, values);
                for (const auto& v : values)
                    if (v.Data && (v.Data < bytes.constData() ||
                                   v.Data + v.Size > bytes.constData() + bytes.size()))
                        std::abort();
            }
        } catch (const zeltor::nx::EnxDatabaseError&) {
        }
    }
    return 0;
}
