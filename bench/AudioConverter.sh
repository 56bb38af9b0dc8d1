#!/usr/bin/env bash
# The audio conversion rows of bench/run alone: the converter beside the plain libsoxr and
# libsndfile loops in the library, and, when sox is installed, the converting command against sox's
# same command as whole processes. Settings as for bench/run (CORE, ROUNDS, MIN_TIME, BUILD, JOBS).
exec "$(dirname "$0")/run" AudioConverter "$@"
