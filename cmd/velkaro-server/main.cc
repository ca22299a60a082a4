/*
 * Hands the command line to Main and returns its status.
 */
#include "velkaro-server/startup.h"

int main(int argc, char **argv) { return velkaro::server::Main(argc, argv); }
