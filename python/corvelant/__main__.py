import sys

from corvelant._cli import main

sys.exit(main(sys.argv[1:]))
