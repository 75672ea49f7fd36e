#pragma once
// Command-line helpers shared by both programs.

#include <QString>
#include <QStringList>
#include <map>
#include <optional>

// QCommandLineParser has no options whose value may be left out. For each of `names`, this
// turns "--name=VALUE" into "--name" (which the parser then takes as a flag) and returns the
// values given; "--name" alone stays as it is and gives no value. The last value given wins.
// Arguments after "--" are left alone.
std::map<QString, QString> TakeOptionalValues(QStringList& arguments, const QStringList& names);

// A number of seconds as an option gives it: a decimal number, fractions allowed, from `min` to
// `max`. None when the text is anything else.
std::optional<double> ParseSeconds(const QString& text, double min, double max);
