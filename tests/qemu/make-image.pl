#!/usr/bin/perl
# Writes a test application image as Intel HEX, and the memory a device region should hold once
# it is loaded: the region's blank pattern with the image's data over it.
#
#   make-image.pl BYTES-PER-ADDRESS REGION-START REGION-LENGTH OUT.hex OUT-EXPECTED.bin
#
# Start and length count address units. The data come in two stretches with a gap between them,
# so that the program phase skips blank packets. Deterministic: a failure can be replayed.
use strict;
use warnings;

die "usage: make-image.pl BYTES-PER-ADDRESS REGION-START REGION-LENGTH OUT.hex OUT.bin\n"
  unless @ARGV == 5;
my ($bytesPerAddress, $start, $length, $hexPath, $expectedPath) = @ARGV;
$start = oct($start) if $start =~ /^0/;
$length = oct($length) if $length =~ /^0/;
die "bytes per address must be 1 or 2\n" unless $bytesPerAddress == 1 || $bytesPerAddress == 2;

my $regionBytes = $length * $bytesPerAddress;
my $baseAddress = $start * $bytesPerAddress;  # HEX files address bytes

# Blank memory: 0xFF, and with two-byte units every fourth byte (the pad of an odd unit) 0x00.
my $memory = $bytesPerAddress == 2 ? ("\xFF\xFF\xFF\x00" x ($regionBytes / 4)) : ("\xFF" x $regionBytes);

# A small linear congruential generator: the same bytes on every machine.
my $state = 0x51C0FFEE;
sub NextByte {
  $state = ($state * 1103515245 + 12345) % 2**31;
  return ($state >> 16) & 0xFF;
}

# Two stretches: from the start over a quarter of the region, and the third eighth to the end
# of the fifth, each a multiple of four bytes.
my @stretches = ([0, $regionBytes / 4], [$regionBytes * 3 / 8, $regionBytes * 5 / 8]);
for my $stretch (@stretches) {
  my ($from, $to) = map { int($_ / 4) * 4 } @$stretch;
  for my $offset ($from .. $to - 1) {
    my $byte = NextByte();
    $byte = 0 if $bytesPerAddress == 2 && $offset % 4 == 3;  # the pad byte of the file's words
    substr($memory, $offset, 1) = chr($byte);
  }
  $stretch = [$from, $to];
}

open(my $hex, '>', $hexPath) or die "$hexPath: $!\n";
my $upper = -1;
sub Record {
  my ($type, $address, $data) = @_;
  my @bytes = (length($data), ($address >> 8) & 0xFF, $address & 0xFF, $type, unpack('C*', $data));
  my $sum = 0;
  $sum += $_ for @bytes;
  printf $hex ":%s%02X\r\n", join('', map { sprintf('%02X', $_) } @bytes), (-$sum) & 0xFF;
}
for my $stretch (@stretches) {
  my ($from, $to) = @$stretch;
  for (my $offset = $from; $offset < $to; $offset += 16) {
    my $address = $baseAddress + $offset;
    if (($address >> 16) != $upper) {
      $upper = $address >> 16;
      Record(0x04, 0, pack('n', $upper));
    }
    my $count = $to - $offset < 16 ? $to - $offset : 16;
    # A record never crosses a 64 KiB boundary: the offsets are multiples of 16.
    Record(0x00, $address & 0xFFFF, substr($memory, $offset, $count));
  }
}
Record(0x01, 0, '');
close($hex) or die "$hexPath: $!\n";

open(my $expected, '>:raw', $expectedPath) or die "$expectedPath: $!\n";
print $expected $memory;
close($expected) or die "$expectedPath: $!\n";
