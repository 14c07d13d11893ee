#include "src/run/run_base.h"

#include "platform/zip/zipper.h"

#include <QCoreApplication>

namespace zeltor {

TRunBase::TRunBase(TRunHost& host, TRunView* view, TRunKind kind, QString zipVerb)
    : host_(host), view_(view), kind_(kind), zipVerb_(std::move(zipVerb))
{
    host_.Controller().OnIncludeTable = [this](TnxBackupController&, const QString& table,
                                               bool& use) {
        includeTable(table, use);
        repaint();
    };
    host_.RunStarted(kind_);
}

TRunBase::~TRunBase()
{
    EndRun();
}

void TRunBase::EndRun()
{
    if (ended_)
        return;
    ended_ = true;
    host_.Controller().OnIncludeTable = nullptr;
    host_.RunEnded(kind_);
}

void TRunBase::AssignJob(const TJobProfile& job)
{
    BServer = job.Server;
    BDatabase = job.Database;
    BBackupDir = job.BackupDir;
    BLogin = job.Login;
    BPort = job.Port;
    BProtocol = ProtocolFromOrdinal(job.Protocol).value_or(ptTCPIP);
}

void TRunBase::SetStatus(const QString& text)
{
    status_ = text;
    if (view_)
        view_->StatusChanged(text);
}

void TRunBase::AddDetail(const QString& line)
{
    details_ << line;
    if (view_)
        view_->DetailAdded(line);
}

void TRunBase::StepProgress()
{
    setProgress(position_ + 1, maximum_);
}

void TRunBase::clearDetails()
{
    details_.clear();
    if (view_)
        view_->DetailCleared();
}

void TRunBase::setProgress(int position, int maximum)
{
    maximum_ = maximum;
    position_ = qMin(position, maximum);
    if (view_)
        view_->ProgressChanged(position_, maximum_);
}

void TRunBase::repaint()
{
    QCoreApplication::processEvents();
}

void TRunBase::connectZipper(zip::Zipper& zipper)
{
    QObject::connect(&zipper, &zip::Zipper::ZipperMessage, &zipper,
                     [this](int code, const QString& message) { ZipperMessage(code, message); });
    QObject::connect(&zipper, &zip::Zipper::ZipperProgress, &zipper,
                     [this](const zip::TZipProgress& details) { ZipperProgress(details); });
}

void TRunBase::ZipperMessage(int errorCode, const QString& message)
{
    AddDetail(message);
    if (errorCode > 0)
        AddDetail(QStringLiteral("Error Msg from DLL: ") + message);
}

void TRunBase::ZipperProgress(const zip::TZipProgress& details)
{
    if (details.kind != zip::TZipProgress::NewFile)
        return;
    SetStatus(zipVerb_ + QLatin1Char(' ') + details.itemName);
    StepProgress();
    repaint();
}

} // namespace zeltor
