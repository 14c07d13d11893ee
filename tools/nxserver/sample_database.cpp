/*
 * Builds a demonstration database of customers, orders with their lines, and documents in an empty
 * or new folder. CreateSampleDatabase checks the folder, lets createTables fill it through an
 * engine of its own, and empties or removes the folder again on an Error. Each create function
 * describes its table, creates it and then inserts the records as one batch per table. Record
 * contents come from the loop index by modular arithmetic, not from a random source or the clock,
 * so each run yields the same values. Orders refer to customers by id, so both sides must number
 * from 1.
 */
#include "tools/nxserver/sample_database.h"

#include "platform/nx/nx_batch.h"
#include "platform/nx/nx_data_dictionary.h"
#include "platform/nx/nx_database.h"
#include "platform/nx/nx_server_engine.h"
#include "platform/nx/nx_session.h"
#include "platform/nx/nx_table.h"
#include "platform/os/error.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <QVariantList>
#include <array>

namespace zeltor::nxserver {

using namespace zeltor::nx;

namespace {

constexpr int kCustomers = 80;
constexpr int kOrders = 160;

struct Person
{
    const char* male;
    const char* female;
};

// First names and surnames, male and female forms side by side.
constexpr std::array<Person, 10> kFirstNames{{
    {"Jiří", "Marie"},
    {"Jan", "Jana"},
    {"Petr", "Eva"},
    {"Josef", "Hana"},
    {"Pavel", "Anna"},
    {"Martin", "Lenka"},
    {"Tomáš", "Kateřina"},
    {"Jaroslav", "Věra"},
    {"Miroslav", "Lucie"},
    {"Zdeněk", "Alena"},
}};
constexpr std::array<Person, 12> kSurnames{{
    {"Novák", "Nováková"},
    {"Svoboda", "Svobodová"},
    {"Novotný", "Novotná"},
    {"Dvořák", "Dvořáková"},
    {"Černý", "Černá"},
    {"Procházka", "Procházková"},
    {"Kučera", "Kučerová"},
    {"Veselý", "Veselá"},
    {"Horák", "Horáková"},
    {"Němec", "Němcová"},
    {"Pokorný", "Pokorná"},
    {"Růžička", "Růžičková"},
}};
constexpr std::array<const char*, 12> kCities{
    "Praha",          "Brno",    "Ostrava",        "Plzeň",     "Olomouc", "České Budějovice",
    "Hradec Králové", "Liberec", "Ústí nad Labem", "Pardubice", "Zlín",    "Jihlava",
};

struct Product
{
    const char* name;
    int priceHaler; // price of one piece in hundredths of a crown
};
constexpr std::array<Product, 12> kProducts{{
    {"Kancelářský papír A4 (500 listů)", 12990},
    {"Kuličkové pero modré", 1490},
    {"Sešit A5 linkovaný", 2450},
    {"Tonerová kazeta černá", 189900},
    {"Děrovačka kovová", 34900},
    {"Sešívačka na 30 listů", 27990},
    {"Pořadač pákový A4", 6990},
    {"Zvýrazňovač žlutý", 2290},
    {"Lepicí páska průhledná", 1990},
    {"Obálky C5 (50 ks)", 8990},
    {"Kalkulačka stolní", 42900},
    {"Židle kancelářská", 389000},
}};

QString text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// "Kateřina Růžičková" -> "katerina.ruzickova": the letters without their accents.
QString asciiLetters(const QString& name)
{
    QString out;
    // Form D splits "ř" into "r" and a combining mark; the mark is above 127 and is dropped, the
    // base letter stays. A letter that has no such decomposition would vanish, as do digits and
    // punctuation.
    for (const QChar c : name.normalized(QString::NormalizationForm_D).toLower()) {
        if (c.unicode() < 128 && c.isLetter())
            out.append(c);
        else if (c == QLatin1Char(' '))
            out.append(QLatin1Char('.'));
    }
    return out;
}

qint64 dateValue(const QDate& date)
{
    return QDate(1, 1, 1).daysTo(date); // nxtDate: days since 0001-01-01
}

qint64 dateTimeValue(const QDateTime& dateTime)
{
    return dateTime.toMSecsSinceEpoch(); // nxtDateTime: milliseconds since 1970-01-01 UTC
}

qint64 currencyValue(int haler)
{
    // 12990 (129.90 crowns) becomes 1299000; the widening comes before the product, so it cannot
    // overflow an int.
    return qint64(haler) * 100; // nxtCurrency: units of 1/10000
}

// A 24-bit uncompressed bitmap of width x height pixels, colours from the position.
QByteArray bitmap(int width, int height)
{
    // Bitmap rows are padded to a multiple of 4 bytes: width 5 needs 15 and gets 16, while the
    // widths 64 and 592 used here give 192 and 1776 and need no padding.
    const int rowBytes = (width * 3 + 3) & ~3;
    const quint32 imageBytes = quint32(rowBytes * height);
    QByteArray b;
    b.reserve(54 + qsizetype(imageBytes));
    auto u16 = [&b](quint32 v) {
        b.append(char(v & 0xff));
        b.append(char((v >> 8) & 0xff));
    };
    auto u32 = [&](quint32 v) {
        u16(v & 0xffff);
        u16(v >> 16);
    };
    // The 14-byte file header and the 40-byte info header make up the 54 bytes before the pixels,
    // so the order and width of these writes must not change.
    b.append("BM");
    u32(54 + imageBytes);
    u32(0);
    u32(54);
    u32(40);
    u32(quint32(width));
    u32(quint32(height));
    u16(1);
    u16(24);
    u32(0);
    u32(imageBytes);
    u32(2835); // 72 dpi
    u32(2835);
    u32(0);
    u32(0);
    // A positive height in the header means that rows are stored from the bottom up, so y = 0 is
    // the lowest row and green grows towards the top of the picture.
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            b.append(char(x * 255 / width));               // blue
            b.append(char(y * 255 / height));              // green
            b.append(char(((x / 37 + y / 37) % 2) * 160)); // red: a chessboard
        }
        b.append(QByteArray(rowBytes - width * 3, '\0'));
    }
    return b;
}

// Bytes from a fixed linear congruential sequence (the same on every creation).
QByteArray pseudoRandomBytes(int size)
{
    QByteArray b(size, Qt::Uninitialized);
    quint32 state = 20240917u;
    for (char& c : b) {
        // quint32 wraps modulo 2^32, which the sequence relies on; the top byte is used because
        // the low bits of such a generator repeat after short periods.
        state = state * 1664525u + 1013904223u;
        c = char(state >> 24);
    }
    return b;
}

// Values in a record carry no field names and are matched by position, so each list must follow
// the order of the AddField calls. The batch is finished before the table is opened to take it.
void insert(TnxDatabase& db, const QString& tableName, const QList<QVariantList>& records)
{
    QByteArray batch;
    TnxBatchWriter w(batch);
    for (const QVariantList& r : records)
        w.AddRecord(r);
    w.Finish(0);
    TnxTable table(&db);
    table.SetTableName(tableName);
    table.Open();
    table.Cursor().RecordInsertBatch(batch);
}

qint64 recordCount(TnxDatabase& db, const QString& tableName)
{
    TnxTable table(&db);
    table.SetTableName(tableName);
    table.Open();
    return table.RecordCount();
}

TnxIndexDescriptor& caseInsensitiveIndex(TnxTableDescriptor& t, const QString& name,
                                         const QString& field)
{
    TnxIndexDescriptor& index = t.AddIndex(name, {field});
    index.Segments[0].CaseInsensitive = true;
    return index;
}

void createCustomers(TnxDatabase& db)
{
    TnxDataDictionary d;
    d.Locale = QStringLiteral("cs_CZ");
    d.AddField(QStringLiteral("Id"), TnxFieldType::nxtAutoInc);
    d.AddField(QStringLiteral("Jmeno"), TnxFieldType::nxtWideString, 60).Required = true;
    d.AddField(QStringLiteral("Mesto"), TnxFieldType::nxtWideString, 40);
    d.AddField(QStringLiteral("Email"), TnxFieldType::nxtString, 80).Required = true;
    d.AddField(QStringLiteral("Telefon"), TnxFieldType::nxtString, 20);
    d.AddField(QStringLiteral("Registrace"), TnxFieldType::nxtDateTime);
    d.AddField(QStringLiteral("Aktivni"), TnxFieldType::nxtBoolean);
    d.AddIndex(QStringLiteral("PodleId"), {QStringLiteral("Id")}, true);
    d.AddIndex(QStringLiteral("PodleEmailu"), {QStringLiteral("Email")}, true);
    caseInsensitiveIndex(d, QStringLiteral("PodleJmena"), QStringLiteral("Jmeno"));
    d.AddAutoIncDescriptor();
    db.CreateTable(false, QStringLiteral("Zakaznici"), QString(), d);

    const QDateTime firstRegistration(QDate(2019, 3, 4), QTime(9, 15), QTimeZone::utc());
    QList<QVariantList> records;
    for (int i = 0; i < kCustomers; ++i) {
        // Ids are given explicitly although the field counts by itself, because orders refer to
        // customers by these numbers.
        const int id = i + 1;
        const bool female = i % 2 == 1;
        const Person& first = kFirstNames[size_t(i / 2) % kFirstNames.size()];
        // First names with their gender repeat every 20 customers and i * 7 modulo 12 every 12, so
        // the pair would repeat after 60. The i / 24 term shifts the surname: i = 0 gives index 0
        // and i = 60 gives 422 % 12 = 2.
        const Person& last = kSurnames[size_t(i * 7 + i / 24) % kSurnames.size()];
        const QString name = text(female ? first.female : first.male) + QLatin1Char(' ') +
                             text(female ? last.female : last.male);
        // The id keeps addresses distinct even for equal names, as the unique index PodleEmailu
        // requires; the first customer gets "jiri.novak.1" before the "@".
        const QString email = QStringLiteral("%1.%2@example.cz").arg(asciiLetters(name)).arg(id);
        const QString phone = QStringLiteral("+420 6%1 %2 %3")
                                  .arg(10 + i % 90)
                                  .arg(100 + (i * 37) % 900)
                                  .arg(100 + (i * 91) % 900);
        // Every ninth customer, from i = 4, has a null phone, and every eleventh, from i = 10, is
        // inactive, so i = 76 is both.
        records.append({id, name, text(kCities[size_t(i * 5) % kCities.size()]), email,
                        i % 9 == 4 ? QVariant() : QVariant(phone),
                        dateTimeValue(firstRegistration.addDays(i * 23).addSecs(i * 1234)),
                        i % 11 != 10});
    }
    insert(db, QStringLiteral("Zakaznici"), records);
}

void createOrders(TnxDatabase& db)
{
    TnxDataDictionary d;
    d.Locale = QStringLiteral("cs_CZ");
    d.AddField(QStringLiteral("Id"), TnxFieldType::nxtAutoInc);
    d.AddField(QStringLiteral("Cislo"), TnxFieldType::nxtString, 12).Required = true;
    d.AddField(QStringLiteral("ZakaznikId"), TnxFieldType::nxtInt32).Required = true;
    d.AddField(QStringLiteral("Datum"), TnxFieldType::nxtDate);
    d.AddField(QStringLiteral("Castka"), TnxFieldType::nxtCurrency);
    d.AddField(QStringLiteral("Zaplaceno"), TnxFieldType::nxtBoolean);
    d.AddField(QStringLiteral("Poznamka"), TnxFieldType::nxtBlobMemo);
    d.AddIndex(QStringLiteral("PodleId"), {QStringLiteral("Id")}, true);
    d.AddIndex(QStringLiteral("PodleCisla"), {QStringLiteral("Cislo")}, true);
    d.AddIndex(QStringLiteral("PodleZakaznika"),
               {QStringLiteral("ZakaznikId"), QStringLiteral("Datum")});
    d.AddIndex(QStringLiteral("PodleData"), {QStringLiteral("Datum")});
    d.AddAutoIncDescriptor();
    // Polozky is a table nested in the description of Objednavky: the one CreateTable call below
    // makes both, so its fields must be added before it. insert addresses it as
    // "Objednavky:Polozky".
    TnxTableDescriptor& lines = d.AddTable(QStringLiteral("Polozky"));
    lines.AddField(QStringLiteral("ObjednavkaId"), TnxFieldType::nxtInt32).Required = true;
    lines.AddField(QStringLiteral("Radek"), TnxFieldType::nxtInt16).Required = true;
    lines.AddField(QStringLiteral("Zbozi"), TnxFieldType::nxtWideString, 60);
    lines.AddField(QStringLiteral("Mnozstvi"), TnxFieldType::nxtInt32);
    lines.AddField(QStringLiteral("CenaZaKus"), TnxFieldType::nxtCurrency);
    lines.AddIndex(QStringLiteral("PodleObjednavky"),
                   {QStringLiteral("ObjednavkaId"), QStringLiteral("Radek")}, true);
    db.CreateTable(false, QStringLiteral("Objednavky"), QString(), d);

    const QStringList notes{QString(), text("Doručit do 14:00."),
                            QString(), text("Zákazník žádá fakturu poštou."),
                            QString(), text("Platba převodem, splatnost 14 dní.")};
    QList<QVariantList> orders, orderLines;
    for (int i = 0; i < kOrders; ++i) {
        const int id = i + 1;
        // The counts run 1, 4, 3, 2 and repeat, which makes 400 lines for 160 orders.
        const int lineCount = 1 + (i * 3) % 4; // 1 to 4 lines, 2.5 on average
        int total = 0;
        for (int line = 0; line < lineCount; ++line) {
            // Within an order the product index moves by 7 modulo 12, so up to 4 lines never name
            // the same product. For i = 1 the products are 5, 0, 7, 2 with quantities 2, 5, 2, 5,
            // and the total is 55980 + 64950 + 4580 + 12250 = 137760 haler.
            const Product& p = kProducts[size_t(i * 5 + line * 7) % kProducts.size()];
            const int quantity = 1 + (i + line * 3) % 6;
            total += p.priceHaler * quantity;
            orderLines.append({id, line + 1, text(p.name), quantity, currencyValue(p.priceHaler)});
        }
        const QString& note = notes[i % notes.size()];
        // 13 and 80 have no common factor, so 160 orders reach each customer exactly twice. The
        // day offset i * 2 + i % 3 never falls and ends at 318, so the dates never go back as ids
        // rise and stay within 2024, like the number's prefix.
        orders.append({id, QStringLiteral("2024-%1").arg(id, 4, 10, QLatin1Char('0')),
                       1 + (i * 13) % kCustomers,
                       dateValue(QDate(2024, 1, 2).addDays(i * 2 + i % 3)), currencyValue(total),
                       i % 7 != 3, note.isEmpty() ? QVariant() : QVariant(note)});
    }
    insert(db, QStringLiteral("Objednavky"), orders);
    insert(db, QStringLiteral("Objednavky:Polozky"), orderLines);
}

void createDocuments(TnxDatabase& db)
{
    TnxDataDictionary d;
    d.Locale = QStringLiteral("cs_CZ");
    d.FilesDescriptor[0].BlockSize = TnxBlockSize::nxbs32k;
    d.AddField(QStringLiteral("Id"), TnxFieldType::nxtAutoInc);
    d.AddField(QStringLiteral("Nazev"), TnxFieldType::nxtWideString, 80).Required = true;
    d.AddField(QStringLiteral("Typ"), TnxFieldType::nxtString, 60);
    d.AddField(QStringLiteral("Velikost"), TnxFieldType::nxtInt32);
    d.AddField(QStringLiteral("Vytvoreno"), TnxFieldType::nxtDateTime);
    d.AddField(QStringLiteral("Obsah"), TnxFieldType::nxtBlob);
    d.AddIndex(QStringLiteral("PodleId"), {QStringLiteral("Id")}, true);
    caseInsensitiveIndex(d, QStringLiteral("PodleNazvu"), QStringLiteral("Nazev"));
    d.AddAutoIncDescriptor();
    db.CreateTable(false, QStringLiteral("Dokumenty"), QString(), d);

    QByteArray priceList = "Zboží;Cena za kus (Kč)\r\n";
    // The price is split into crowns and haler, 12990 giving "129,90"; rightJustified writes a
    // remainder below ten with two digits. The semicolon separates columns because the comma is
    // the decimal mark.
    for (const Product& p : kProducts)
        priceList += QByteArray(p.name) + ';' + QByteArray::number(p.priceHaler / 100) + ',' +
                     QByteArray::number(p.priceHaler % 100).rightJustified(2, '0') + "\r\n";
    const QByteArray terms = "Obchodní podmínky\n\n"
                             "1. Objednávky přijímáme písemně, e-mailem nebo telefonicky.\n"
                             "2. Zboží skladem expedujeme do dvou pracovních dnů.\n"
                             "3. Reklamace vyřizujeme do třiceti dnů od jejich uplatnění.\n";

    struct Document
    {
        const char* name;
        const char* type;
        QByteArray content;
    };
    const Document documents[] = {
        {"Obchodní podmínky.txt", "text/plain; charset=utf-8", terms},
        {"Ceník.csv", "text/csv; charset=utf-8", priceList},
        {"Logo.bmp", "image/bmp", bitmap(64, 48)},
        {"Plán skladu.bmp", "image/bmp", bitmap(592, 592)}, // about 1 MiB
        {"Export účtů.bin", "application/octet-stream", pseudoRandomBytes(24 * 1024)},
    };
    const QDateTime created(QDate(2024, 2, 1), QTime(8, 0), QTimeZone::utc());
    QList<QVariantList> records;
    int id = 0;
    for (const Document& doc : documents) {
        ++id;
        // Velikost is taken from the content itself, so it agrees with the stored blob.
        records.append({id, text(doc.name), QString::fromLatin1(doc.type), int(doc.content.size()),
                        dateTimeValue(created.addDays(id * 17)), doc.content});
    }
    insert(db, QStringLiteral("Dokumenty"), records);
}

// Creates the tables in an empty folder; throws the engine's errors.
QList<TnxSampleTable> createTables(const QString& folder)
{
    // Destruction runs in reverse order, db, session, engine, also when an exception leaves this
    // function, so the database objects are gone before the caller deletes the files.
    TnxServerEngine engine;
    TnxSession session(&engine);
    TnxDatabase db(&session);
    db.SetAliasPath(folder);
    db.Open();
    createCustomers(db);
    createOrders(db);
    createDocuments(db);
    QList<TnxSampleTable> tables;
    for (const char* name : {"Zakaznici", "Objednavky", "Objednavky:Polozky", "Dokumenty"})
        tables.append({QString::fromLatin1(name), recordCount(db, QString::fromLatin1(name))});
    return tables;
}

} // namespace

TnxSampleResult CreateSampleDatabase(const QString& folder)
{
    TnxSampleResult result;
    // Refused means that nothing on disk was touched; Failed is set only once the checks have
    // passed and writing may start.
    result.Outcome = TnxSampleOutcome::Refused;
    if (folder.isEmpty()) {
        result.Error = QStringLiteral("no folder given for the sample database");
        return result;
    }
    const QFileInfo info(folder);
    // Remembered before mkpath runs, since the cleanup must know whether the folder itself is ours
    // to remove.
    const bool existed = info.exists();
    if (existed && !info.isDir()) {
        result.Error = QStringLiteral("%1 exists and is not a folder").arg(folder);
        return result;
    }
    QDir dir(folder);
    // Hidden and system entries count too: a folder that holds only a dot file is refused, and the
    // cleanup, which uses the same filter, reaches such entries as well.
    const auto everything = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    if (existed && !dir.isEmpty(everything)) {
        result.Error =
            QStringLiteral("%1 is not empty; the sample database needs an empty or new folder")
                .arg(folder);
        return result;
    }

    result.Outcome = TnxSampleOutcome::Failed;
    if (!existed && !QDir().mkpath(folder)) {
        result.Error = QStringLiteral("cannot create the folder %1").arg(folder);
        return result;
    }
    try {
        result.Tables = createTables(folder);
        result.Outcome = TnxSampleOutcome::Created;
        return result;
    } catch (const Error& e) {
        result.Error =
            QStringLiteral("cannot create the sample database in %1: %2").arg(folder, e.message());
    }
    // The folder was empty or new, so everything in it now is ours: take it away again.
    if (existed) {
        // A folder that was there before is only emptied and stays, while a new one is removed as
        // a whole.
        for (const QFileInfo& entry : dir.entryInfoList(everything)) {
            if (entry.isDir())
                QDir(entry.filePath()).removeRecursively();
            else
                QFile::remove(entry.filePath());
        }
    } else {
        dir.removeRecursively();
    }
    result.Tables.clear();
    return result;
}

} // namespace zeltor::nxserver
