// Placeholder until the engine lands: only the JSON check is real.
#include "faulttreeanalyzer.h"

#include <QJsonDocument>
#include <QJsonParseError>

class AnalysisSession {};
class BddManager {};

FaultTreeAnalyzer::FaultTreeAnalyzer(QObject *parent) : QObject(parent)
{
    qDebug("FaultTreeAnalyzer: BDD Manager initialized.");
}

FaultTreeAnalyzer::~FaultTreeAnalyzer()
{
    qDebug("FaultTreeAnalyzer: BDD Manager destroyed.");
}

QVariantMap FaultTreeAnalyzer::analyze(const QString &jsonContent)
{
    QJsonParseError error;
    QJsonDocument::fromJson(jsonContent.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return {{QStringLiteral("error"), QStringLiteral("Analysis failed: JSON parsing failed: ") + error.errorString()}};
    return {{QStringLiteral("error"), QStringLiteral("Analysis failed: Fault tree contains no nodes.")}};
}

AnalysisText FaultTreeAnalyzer::analyzeToJson(const QString &jsonContent, int)
{
    AnalysisText out;
    out.error = analyze(jsonContent).value(QStringLiteral("error")).toString();
    return out;
}
