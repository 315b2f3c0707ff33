// SPDX-License-Identifier: GPL-2.0-or-later
// The report's "temperature" member (docs/report.md): the drive's
// temperature during the test, from its record.
#pragma once

#include <nlohmann/json.hpp>

#include "record/temperature_record.h"

nlohmann::ordered_json temperature_json(const TemperatureRecord &t);
