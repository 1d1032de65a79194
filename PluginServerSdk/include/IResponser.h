#pragma once

class QString;
class QVariant;

// Reply sink of a blocking request; a reply calls SetResult first.
class IResponser
{
public:
    virtual ~IResponser() = default;
    virtual void SetResult(const QString& code, const QString& message) = 0;
    virtual void SetData(const QVariant& data) = 0;
};
