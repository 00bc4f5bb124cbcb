/*
 * Logs changes in what the confirmer reports, and holds back a confirmation that belongs to an
 * earlier word.
 */
#include "board/readback_watch.h"

ReadbackWatch::ReadbackWatch(int bits, Log log) : confirmer_(bits), log_(std::move(log)) {}

void ReadbackWatch::transferred(std::uint64_t readBack, std::uint64_t latched)
{
    // Taken before latched_ moves on: a transfer reads back the word that the one before it
    // shifted in.
    compared_ = latched_;
    latched_ = latched;
    if (!confirmer_.transferred(readBack, latched))
        return;
    const Confirmer::State& s = confirmer_.state();
    if (s.problem == told_)
        return;
    if (!s.problem.empty() && log_)
        log_("readback: " + s.problem);
    else if (s.problem.empty() && !told_.empty() && log_)
        log_("readback: the register answers again, its value confirmed");
    told_ = s.problem;
}

void ReadbackWatch::online(bool online)
{
    if (online)
        return;
    confirmer_.forget();
    // Cleared too, so a problem still there after the port returns is logged again.
    told_.clear();
    latched_.reset();
    compared_.reset();
}

Confirmer::State ReadbackWatch::state() const
{
    Confirmer::State shown = confirmer_.state();
    // After A and then B, compared_ is A and latched_ is B, so confirmed is withheld; repeating B
    // makes them equal.
    if (shown.confirmed == true && compared_ != latched_)
        shown.confirmed.reset();
    return shown;
}

std::optional<ReadbackLine> readbackLineOf(const std::optional<BoardConfig>& config)
{
    if (!config || !config->readback)
        return std::nullopt;
    return ReadbackLine{config->readback->line, config->readback->active == ActiveLevel::Low};
}
