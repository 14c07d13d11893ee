/*
 * Checks an INI reader and writer that keeps a file's layout while its keys change. Most tests
 * load bytes, read or change values by section and key, and compare the bytes written out or the
 * result of loading them again. Names match without regard to case, lines end in CR LF on output,
 * and text passes through the process-wide code page, so tests that depend on it pin it first.
 * Other tests cover the notes on odd lines, number parsing, and loading and saving through real
 * files.
 */
#include "platform/os/atomic_file.h"
#include "platform/os/codepage.h"
#include "platform/os/ini_file.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QRandomGenerator>
#include <gtest/gtest.h>

namespace zeltor::os {
namespace {

TEST(IniFileTest, KeepsOrderIgnoresCaseAndWritesCrLf)
{
    IniFile ini;
    ini.loadFromBytes(QByteArrayLiteral("; comment\n"
                                        "orphan=ignored\n"
                                        "[Zeta]\r\n"
                                        "Server = local server \r\n"
                                        "# comment\n"
                                        "no equals sign\n"
                                        "=no key\n"
                                        "Port=16000\n"
                                        "PORT=1\n"
                                        "\n"
                                        "[alpha]\n"
                                        "[ZETA]\n"
                                        "Empty=\n"));
    // The later [ZETA] header continues the section [Zeta] instead of opening a new one. That is
    // why Empty becomes the third key of Zeta, and why the spelling of the first header stays.
    EXPECT_EQ(ini.sectionNames(), QStringList({QStringLiteral("Zeta"), QStringLiteral("alpha")}));
    EXPECT_TRUE(ini.hasSection(QStringLiteral("ALPHA")));
    EXPECT_EQ(
        ini.keyNames(QStringLiteral("zeta")),
        QStringList({QStringLiteral("Server"), QStringLiteral("Port"), QStringLiteral("Empty")}));
    // Blanks around the equals sign and at the end of the line are not part of the key or the
    // value.
    EXPECT_EQ(ini.readString(QStringLiteral("zeta"), QStringLiteral("SERVER")),
              QStringLiteral("local server"));
    // Of repeated keys the first one counts.
    EXPECT_EQ(ini.readInteger(QStringLiteral("Zeta"), QStringLiteral("port"), 0), 16000);
    EXPECT_TRUE(ini.hasKey(QStringLiteral("zeta"), QStringLiteral("empty")));
    // The default is returned for a missing key and for a missing section alike. An empty value is
    // different: its key exists.
    EXPECT_EQ(
        ini.readString(QStringLiteral("Zeta"), QStringLiteral("Missing"), QStringLiteral("d")),
        QStringLiteral("d"));
    EXPECT_EQ(ini.readString(QStringLiteral("Nope"), QStringLiteral("Server"), QStringLiteral("d")),
              QStringLiteral("d"));

    // Writing to an existing key keeps its place and its old spelling, so "server" comes out as
    // "Server=srv". A key new to a section joins that section, and a new section goes to the end.
    ini.writeString(QStringLiteral("ZETA"), QStringLiteral("server"), QStringLiteral("srv"));
    ini.writeInteger(QStringLiteral("alpha"), QStringLiteral("Port"), -5);
    ini.writeBool(QStringLiteral("New"), QStringLiteral("Active"), true);
    ini.deleteKey(QStringLiteral("zeta"), QStringLiteral("EMPTY"));
    // Lines that are not keys stay where they were; the repeated key is gone for good.
    EXPECT_EQ(ini.toBytes(), QByteArrayLiteral("; comment\r\norphan=ignored\r\n"
                                               "[Zeta]\r\nServer=srv\r\n# comment\r\n"
                                               "no equals sign\r\n=no key\r\nPort=16000\r\n\r\n"
                                               "[alpha]\r\nPort=-5\r\n\r\n"
                                               "[New]\r\nActive=1\r\n\r\n"));
    ini.eraseSection(QStringLiteral("zeta"));
    EXPECT_EQ(ini.sectionNames(), QStringList({QStringLiteral("alpha"), QStringLiteral("New")}));
}

TEST(IniFileTest, SectionNameRunsFromTheFirstToTheLastBracket)
{
    const char* names[] = {"Záloha [test]", "[lead", "trail]", "a]b[c",   "key=value",
                           "x;y",           "#hash", "; semi", " blank ", "]["};
    // Each name must survive writing and reading. For example "a]b[c" is written as [a]b[c] and
    // read from the first bracket to the last, which gives the same name again. "; semi" is no
    // comment, because its line starts with the bracket.
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const QString section = QString::fromUtf8(name);
        IniFile ini;
        ini.writeString(section, QStringLiteral("Server"), QStringLiteral("s"));
        IniFile back;
        back.loadFromBytes(ini.toBytes());
        EXPECT_EQ(back.sectionNames(), QStringList{section});
        EXPECT_EQ(back.readString(section, QStringLiteral("Server")), QStringLiteral("s"));
    }
    // Blanks before the opening bracket and after the closing one belong to the line.
    IniFile ini;
    ini.loadFromBytes(QByteArrayLiteral("  [ A [1] ]  \r\nk=v\r\n"));
    // The blanks outside the brackets are dropped, but those inside belong to the name, so it both
    // starts and ends with one.
    EXPECT_EQ(ini.sectionNames(), QStringList{QStringLiteral(" A [1] ")});
}

TEST(IniFileTest, CarriageReturnAloneEndsALine)
{
    IniFile ini;
    // In "\r\r" the first CR ends the key line and the second makes an empty line, while "\r\n"
    // counts as a single line end.
    ini.loadFromBytes(QByteArrayLiteral("[A]\rServer=one\r\r[B]\r\nServer=two\nPort=1\r"));
    EXPECT_EQ(ini.sectionNames(), QStringList({QStringLiteral("A"), QStringLiteral("B")}));
    EXPECT_EQ(ini.readString(QStringLiteral("A"), QStringLiteral("Server")), QStringLiteral("one"));
    EXPECT_EQ(ini.readString(QStringLiteral("B"), QStringLiteral("Server")), QStringLiteral("two"));
    EXPECT_EQ(ini.readInteger(QStringLiteral("B"), QStringLiteral("Port"), 0), 1);
    // The output uses CR LF throughout and closes each section with one blank line. Section A
    // already had one, so it gets no second.
    EXPECT_EQ(ini.toBytes(),
              QByteArrayLiteral("[A]\r\nServer=one\r\n\r\n[B]\r\nServer=two\r\nPort=1\r\n\r\n"));
}

// A file written by hand keeps its comments, its lines outside sections and the lines the
// reader does not understand, each in its place, through changes of its keys.
TEST(IniFileTest, CommentsAndForeignLinesAreKeptInPlace)
{
    IniFile ini;
    ini.loadFromBytes(QByteArrayLiteral("; settings of the backup program\r\n"
                                        "written by hand\r\n"
                                        "\r\n"
                                        "# about MAIN\r\n"
                                        "[MAIN]\r\n"
                                        "; the mail server\r\n"
                                        "SMTP=old\r\n"
                                        "\r\n"
                                        "   ; indented note\r\n"
                                        "not a key line\r\n"
                                        "ETo=a@b\r\n"
                                        "; trailing note of MAIN\r\n"
                                        "\r\n"
                                        "\r\n"
                                        "; about Other\r\n"
                                        "[Other]\r\n"
                                        "x=1\r\n"));
    // "not a key line" has no equals sign, so it is kept in the file but does not appear among the
    // keys.
    EXPECT_EQ(ini.keyNames(QStringLiteral("MAIN")),
              QStringList({QStringLiteral("SMTP"), QStringLiteral("ETo")}));
    ini.writeString(QStringLiteral("MAIN"), QStringLiteral("SMTP"), QStringLiteral("new"));
    ini.writeString(QStringLiteral("MAIN"), QStringLiteral("EFrom"), QStringLiteral("me@b"));
    ini.writeString(QStringLiteral("Third"), QStringLiteral("y"), QStringLiteral("2"));
    // EFrom goes right after ETo, the last key, and not behind the trailing note. The two blank
    // lines after that note come back as one, and [Other], which had none, gets one before
    // [Third].
    EXPECT_EQ(ini.toBytes(), QByteArrayLiteral("; settings of the backup program\r\n"
                                               "written by hand\r\n"
                                               "\r\n"
                                               "# about MAIN\r\n"
                                               "[MAIN]\r\n"
                                               "; the mail server\r\n"
                                               "SMTP=new\r\n"
                                               "\r\n"
                                               "   ; indented note\r\n"
                                               "not a key line\r\n"
                                               "ETo=a@b\r\n"
                                               "EFrom=me@b\r\n"
                                               "; trailing note of MAIN\r\n"
                                               "\r\n"
                                               "; about Other\r\n"
                                               "[Other]\r\n"
                                               "x=1\r\n"
                                               "\r\n"
                                               "[Third]\r\n"
                                               "y=2\r\n"
                                               "\r\n"));
    // Erasing a section takes the comment above its header along.
    ini.eraseSection(QStringLiteral("other"));
    EXPECT_FALSE(ini.toBytes().contains("about Other"));
    EXPECT_TRUE(ini.toBytes().contains("trailing note of MAIN"));
}

TEST(IniFileTest, ValuesCannotBreakTheLineStructure)
{
    IniFile ini;
    // CR and LF each turn into one blank when written, so "\r\n" leaves two and "\n" one. The
    // bracket then stands in the middle of a line and cannot open a section.
    ini.writeString(QStringLiteral("A"), QStringLiteral("Server"),
                    QStringLiteral("x\r\n[Evil]\nPort=1"));
    IniFile back;
    back.loadFromBytes(ini.toBytes());
    EXPECT_EQ(back.sectionNames(), QStringList({QStringLiteral("A")}));
    EXPECT_EQ(back.readString(QStringLiteral("A"), QStringLiteral("Server")),
              QStringLiteral("x  [Evil] Port=1"));
}

TEST(IniFileTest, CzechTextsGoThroughTheCodePage)
{
    // The first half writes in windows-1250. The second reads the same bytes with UTF-8 pinned:
    // they are not valid UTF-8, so each line falls back to windows-1250.
    ASSERT_TRUE(setCodePageForTesting(QStringLiteral("WINDOWS-1250")));
    IniFile ini;
    ini.writeString(QStringLiteral("Záloha"), QStringLiteral("Prefix"), QStringLiteral("Účty"));
    EXPECT_EQ(ini.toBytes(), QByteArrayLiteral("[Z\xe1loha]\r\nPrefix=\xda\xe8ty\r\n\r\n"));
    ASSERT_TRUE(setCodePageForTesting(QStringLiteral("UTF-8")));
    IniFile old;
    old.loadFromBytes(QByteArrayLiteral("[Z\xe1loha]\r\nPrefix=\xda\xe8ty\r\n"));
    // Ignoring case goes beyond ASCII: "ZÁLOHA" finds "Záloha".
    EXPECT_EQ(old.readString(QStringLiteral("ZÁLOHA"), QStringLiteral("prefix")),
              QStringLiteral("Účty"));
}

// What a careful reader may take for damage is noted with its line and section; reading goes on.
TEST(IniFileTest, NotesSayWhatIsOddAndWhere)
{
    ASSERT_TRUE(setCodePageForTesting(QStringLiteral("UTF-8"))); // lines in UTF-8
    using Kind = IniFile::Note::Kind;
    // One expected note. Lines count from 1, and the section is spelled as in its first header, or
    // empty for a line before any header.
    struct Expected
    {
        Kind kind;
        int line;
        const char* section;
    };
    const struct
    {
        const char* what;
        QByteArray bytes;
        std::vector<Expected> notes;
    } cases[] = {
        {"clean", "; c\r\n[A]\r\n# c\r\nk=v\r\n\r\n[B]\r\nk=v\r\n", {}},
        {"a NUL", QByteArray("[A]\r\nk=\0v\r\nj=w\r\n", 16), {{Kind::NotText, 2, "A"}}},
        {"a control character", "[A]\nk=\x1bv\n", {{Kind::NotText, 2, "A"}}},
        {"a C1 control", "[A]\nk=\xc2\x85v\n", {{Kind::NotText, 2, "A"}}},
        {"a byte without a character", "[A]\nk=\x98\n", {{Kind::NotText, 2, "A"}}},
        {"one windows-1250 line among UTF-8 ones",
         "[Noční]\r\nk=Účet\xff\r\n[Ranní]\r\nk=v\r\n",
         {{Kind::MixedCodePage, 2, "Noční"}}},
        {"windows-1250 lines among ASCII ones", "[A]\r\nk=\xda\xe8ty\r\n", {}},
        {"no line end at the end", "[A]\r\nk=v", {{Kind::Unended, 2, "A"}}},
        {"a CR of CR LF at the end", "[A]\r\nk=v\r", {{Kind::Unended, 2, "A"}}},
        {"CR alone throughout", "[A]\rk=v\r", {}},
        {"blanks after the last line end", "[A]\r\nk=v\r\n  ", {}},
        {"foreign lines",
         "orphan=1\r\n[A]\r\nno key\r\n=v\r\n[B\r\n",
         {{Kind::Foreign, 1, ""},
          {Kind::Foreign, 3, "A"},
          {Kind::Foreign, 4, "A"},
          {Kind::Foreign, 5, "A"}}},
        {"repeats",
         "[A]\nk=1\nK=2\n[b]\n[a]\nk=3\n",
         {{Kind::RepeatedKey, 3, "A"},
          {Kind::RepeatedSection, 5, "A"},
          {Kind::RepeatedKey, 6, "A"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IniFile ini;
        ini.loadFromBytes(c.bytes);
        // Stops the test when the counts differ, so the loop below never indexes past the notes.
        // They are expected in the order of their lines.
        ASSERT_EQ(ini.notes().size(), c.notes.size());
        for (size_t i = 0; i < c.notes.size(); ++i) {
            EXPECT_EQ(ini.notes()[i].kind, c.notes[i].kind) << i;
            EXPECT_EQ(ini.notes()[i].line, c.notes[i].line) << i;
            EXPECT_EQ(ini.notes()[i].section, QString::fromUtf8(c.notes[i].section)) << i;
        }
    }

    // The damaged line costs its own value only; the lines tell where keys and headers stand.
    IniFile ini;
    ini.loadFromBytes("; c\r\n[Noční]\r\nk=Účet\xff\r\n\r\n[Ranní]\r\nDatabáze=Účty\r\n");
    EXPECT_EQ(ini.sectionNames(), (QStringList{QStringLiteral("Noční"), QStringLiteral("Ranní")}));
    EXPECT_EQ(ini.readString(QStringLiteral("Ranní"), QStringLiteral("Databáze")),
              QStringLiteral("Účty"));
    EXPECT_EQ(ini.lineOf(QStringLiteral("ranní")), 5);
    EXPECT_EQ(ini.lineOf(QStringLiteral("Ranní"), QStringLiteral("DATABÁZE")), 6);
    EXPECT_EQ(ini.lineOf(QStringLiteral("Noční"), QStringLiteral("k")), 3);
    EXPECT_EQ(ini.lineOf(QStringLiteral("Noční"), QStringLiteral("missing")), 0);
    ini.writeString(QStringLiteral("Nová"), QStringLiteral("k"), QStringLiteral("v"));
    EXPECT_EQ(ini.lineOf(QStringLiteral("Nová"), QStringLiteral("k")), 0) << "not read";
}

TEST(IniFileTest, SurvivesJunkInput)
{
    QByteArray junk;
    // The fixed seed produces the same junk on every run, so a failure can be repeated.
    QRandomGenerator random(42);
    for (int i = 0; i < 200000; ++i)
        junk.append(char(random.bounded(256)));
    // The length of 22 is given because the text holds a NUL. The leading line feed ends the last
    // junk line, so that [Good] starts a line of its own.
    junk.append("\n[Good]\nKey=\0x\nKey2=v\n", 22);
    junk.append(QByteArray(3'000'000, 'k')); // one huge line without an end
    junk.append("=huge\n");
    IniFile ini;
    ini.loadFromBytes(junk);
    EXPECT_TRUE(ini.hasSection(QStringLiteral("Good")));
    EXPECT_FALSE(ini.hasKey(QStringLiteral("Good"), QStringLiteral("Key"))); // held a NUL
    EXPECT_EQ(ini.readString(QStringLiteral("Good"), QStringLiteral("Key2")), QStringLiteral("v"));
    // The line of three million characters still belongs to [Good], and its key comes back whole,
    // not cut to some limit.
    EXPECT_EQ(ini.keyNames(QStringLiteral("Good")).last().size(), 3'000'000);
}

TEST(IniFileTest, IntegerRules)
{
    // Decimal numbers must fit an int, so 2147483648 gives nothing. Hexadecimal ones, after 0x or
    // $, may fill 32 bits and are taken as a bit pattern: $FFFFFFFF gives -1, while 0x100000000
    // needs a 33rd bit and gives nothing. Blanks around the number are allowed, blanks inside are
    // not. The lowest int is written as -2147483647 - 1 because 2147483648 is not an int literal.
    const struct
    {
        const char* text;
        std::optional<int> value;
    } cases[] = {
        {"0", 0},
        {" 42 ", 42},
        {"-17", -17},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"0x1F", 31},
        {"0X1f", 31},
        {"$ff", 255},
        {"-$10", -16},
        {"$FFFFFFFF", -1},
        {"0x100000000", std::nullopt},
        {"0x", std::nullopt},
        {"$", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"True", std::nullopt},
        {"1.5", std::nullopt},
        {"12abc", std::nullopt},
        {"+5", std::nullopt},
        {"1 2", std::nullopt},
        {"\xd9\xa3", std::nullopt}, // an Arabic-Indic digit is not a digit here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseIniInteger(QString::fromUtf8(c.text)), c.value);
    }
    IniFile ini;
    ini.loadFromBytes(QByteArrayLiteral("[S]\nOne=1\nWord=True\nZero=0\nBig=4294967296\n"));
    // A truth value is read as a number. "True" is not one, so Word returns whichever default is
    // passed, while Zero is a valid number and overrides the default true.
    EXPECT_TRUE(ini.readBool(QStringLiteral("S"), QStringLiteral("One"), false));
    EXPECT_FALSE(ini.readBool(QStringLiteral("S"), QStringLiteral("Word"), false));
    EXPECT_TRUE(ini.readBool(QStringLiteral("S"), QStringLiteral("Word"), true));
    EXPECT_FALSE(ini.readBool(QStringLiteral("S"), QStringLiteral("Zero"), true));
    // 4294967296 is one more than 32 bits can hold, so the default 16000 is returned instead of a
    // cut-off value.
    EXPECT_EQ(ini.readInteger(QStringLiteral("S"), QStringLiteral("Big"), 16000), 16000);
}

TEST(IniFileTest, SaveLoadAndFailures)
{
    test::TempDir dir;
    const QString path = dir.filePath(QStringLiteral("Rodarari.ini"));
    IniFile ini;
    QString error;
    // A missing file is no error: load succeeds and leaves the object empty, ready to be filled
    // and saved.
    ASSERT_TRUE(ini.load(path, &error)); // missing file: empty
    EXPECT_TRUE(ini.sectionNames().isEmpty());
    ini.writeString(QStringLiteral("A"), QStringLiteral("Server"), QStringLiteral("one"));
    ASSERT_TRUE(ini.save(path, &error)) << error.toStdString();

    IniFile back;
    ASSERT_TRUE(back.load(path));
    EXPECT_EQ(back.readString(QStringLiteral("a"), QStringLiteral("server")),
              QStringLiteral("one"));

    // A failing write keeps the old file and leaves nothing beside it.
    back.writeString(QStringLiteral("A"), QStringLiteral("Server"), QStringLiteral("two"));
    {
        // The hook makes each write fail until the block ends. The object then holds "two" while
        // the file must still hold "one".
        WriteFaultInjection fault([](const QString&) { return QStringLiteral("disk full"); });
        EXPECT_FALSE(back.save(path, &error));
    }
    EXPECT_EQ(error, QStringLiteral("disk full"));
    EXPECT_EQ(test::readFile(path), QByteArrayLiteral("[A]\r\nServer=one\r\n\r\n"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList({QStringLiteral("Rodarari.ini")}));

    // The folders of a path are not created by save. The error names the full path, followed by
    // the system's reason.
    const QString missing = dir.filePath(QStringLiteral("no/such/folder/Rodarari.ini"));
    EXPECT_FALSE(back.save(missing, &error));
    EXPECT_EQ(error, missing + QStringLiteral(": No such file or directory"));

    // Filled before loading to show that a failed load, here of a folder, also discards what the
    // object held.
    IniFile notAFile;
    notAFile.writeString(QStringLiteral("X"), QStringLiteral("Y"), QStringLiteral("Z"));
    EXPECT_FALSE(notAFile.load(dir.path(), &error));
    EXPECT_TRUE(notAFile.sectionNames().isEmpty());
    EXPECT_TRUE(error.startsWith(dir.path() + QStringLiteral(": "))) << error.toStdString();
}

} // namespace
} // namespace zeltor::os
