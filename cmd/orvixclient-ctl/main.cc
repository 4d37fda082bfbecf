// orvixclient-ctl: the operator's tool for the agent's dynamic configuration.
#include <iostream>
#include <string>
#include <vector>

#include "ctl/ctl.h"

int main(int argc, char** argv) {
  return orvix::ctl::Main(std::vector<std::string>(argv, argv + argc), std::cout);
}
