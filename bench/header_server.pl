#!/usr/bin/perl
# header_server.pl: answers every connection on 127.0.0.1 with one fixed
# response whose header is the case being measured, for bench/run.sh.
#
#   header_server.pl CASE BODY_FILE PORT_FILE
#
# CASE is "96K-line" (one header line of 96 KiB) or "20000-lines" (20,000
# short header lines). The body is BODY_FILE's bytes. The port the system
# chose is written to PORT_FILE once the server listens. Each connection:
# read the request up to its empty line, send the response, close. Runs until
# killed.
use strict;
use warnings;
use IO::Socket::INET;

my ($case, $body_file, $port_file) = @ARGV;
die "usage: header_server.pl CASE BODY_FILE PORT_FILE\n" unless defined $port_file;

open(my $in, '<:raw', $body_file) or die "$body_file: $!\n";
my $body = do { local $/; <$in> };
close $in;

my $header = "HTTP/1.1 200 OK\r\nServer: header_server\r\n";
if ($case eq '96K-line') {
  my $name = 'X-Long: ';
  my $value = substr('abcdefghijklmnopqrstuvwxyz' x 4096, 0, 96 * 1024 - length($name));
  $header .= $name . $value . "\r\n";
} elsif ($case eq '20000-lines') {
  $header .= "A$_: 1\r\n" for 1 .. 20000;
} else {
  die "header_server.pl: unknown case '$case'\n";
}
$header .= "Content-Length: " . length($body) . "\r\nConnection: close\r\n\r\n";
my $response = $header . $body;

my $listener = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0,
                                     Proto => 'tcp', Listen => 64, ReuseAddr => 1)
  or die "header_server.pl: listen: $!\n";
open(my $out, '>', "$port_file.tmp") or die "$port_file: $!\n";
print $out $listener->sockport, "\n";
close $out;
rename "$port_file.tmp", $port_file or die "$port_file: $!\n";

$SIG{PIPE} = 'IGNORE';
while (my $client = $listener->accept) {
  binmode $client;
  my $request = '';
  while (index($request, "\r\n\r\n") < 0) {
    my $got = sysread($client, $request, 4096, length $request);
    last unless $got;
  }
  my $sent = 0;
  while ($sent < length $response) {
    my $n = syswrite($client, $response, length($response) - $sent, $sent);
    last unless $n;
    $sent += $n;
  }
  shutdown($client, 1);
  # Wait for the client's close, so that the close never becomes a reset.
  1 while sysread($client, my $rest, 4096);
  close $client;
}
