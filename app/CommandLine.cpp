/*
 * Prepares arguments for the option parser and turns option text into checked numbers.
 */
#include "CommandLine.h"

#include <cmath>

std::map<QString, QString> TakeOptionalValues(QStringList& arguments, const QStringList& names) {
  std::map<QString, QString> values;
  for (QString& argument : arguments) {
    if (argument == "--") break;
    for (const QString& name : names) {
      const QString prefix = "--" + name + "=";
      if (!argument.startsWith(prefix)) continue;
      values[name] = argument.mid(prefix.size());
      // The rewrite leaves no "=", so "--wait=5" stores "5" under "wait" and goes on to the parser
      // as plain "--wait".
      argument = "--" + name;
    }
  }
  return values;
}

std::optional<double> ParseSeconds(const QString& text, double min, double max) {
  bool ok = false;
  // The flag is needed because a failed conversion returns 0, which could lie in range.
  const double seconds = text.toDouble(&ok);
  // toDouble also takes "inf" and "nan"; neither is a time.
  if (!ok || !std::isfinite(seconds) || seconds < min || seconds > max) return std::nullopt;
  return seconds;
}
