/*
 * Checks that a WaitCursor guard sets Qt's override cursor for its lifetime and takes it back when
 * it is destroyed, by leaving a scope or by an exception. Override cursors form an
 * application-wide stack, so each part must end with none left for the next.
 */
#include "platform/ui/wait_cursor.h"

#include <QCursor>
#include <QGuiApplication>
#include <gtest/gtest.h>
#include <stdexcept>

using zeltor::ui::WaitCursor;

namespace {

TEST(WaitCursor, NestsAndRestoresEvenOnExceptions)
{
    ASSERT_EQ(QGuiApplication::overrideCursor(), nullptr);
    {
        WaitCursor outer;
        ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
        {
            WaitCursor inner;
        }
        ASSERT_NE(QGuiApplication::overrideCursor(), nullptr) << "the outer guard still holds";
        EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
    }
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

    try {
        WaitCursor guard;
        throw std::runtime_error("step failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

} // namespace
