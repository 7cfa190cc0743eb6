import sys

from corvelant_service.cli import main

sys.exit(main(sys.argv[1:]))
