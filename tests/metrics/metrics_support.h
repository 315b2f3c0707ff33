// SPDX-License-Identifier: GPL-2.0-or-later
// What the metrics tests share: a real prometheus-node-exporter with only its
// textfile collector, reading one folder, listening on 127.0.0.1 at a free
// port, stopped (its whole process group killed) when the object goes; and
// the lookup of one sample in a scraped or written text.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "writers/prom_text.h"
#include "rig.h"

class NodeExporter {
public:
    // Starts it and waits until it answers (at most 10 s); throws
    // std::runtime_error with the exporter's output when it does not.
    explicit NodeExporter(const std::string &textfile_dir);
    ~NodeExporter();
    NodeExporter(const NodeExporter &) = delete;
    NodeExporter &operator=(const NodeExporter &) = delete;

    int port() const { return port_; }
    // GET /metrics: the body; throws when the answer is not 200 OK.
    std::string scrape();

    // "" when the exporter can be run here, else why not.
    static std::string missing();

private:
    std::unique_ptr<rig::Child> child_;
    int port_ = 0;
};

// The value of the one sample of that name whose labels include all of
// `labels`; none when there is none, a failure when there are several.
std::optional<std::string> sample_value(const std::string &text, const std::string &name,
                                        const std::vector<PromLabel> &labels);
